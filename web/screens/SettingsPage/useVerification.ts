// The verification panel of the settings page reads the page's file check
// (state/settingsCheck.ts), which goes on whichever page is shown.
import { useEffect } from "react";
import { followSettingsCheckProgress, startSettingsCheck, useSettingsCheckStore } from "../../state/settingsCheck";

export { isChecking, PANEL_FADE_MS, PANEL_HOLD_MS, type Verification } from "../../state/settingsCheck";

export function useVerification() {
  const verification = useSettingsCheckStore((s) => s.verification);
  useEffect(() => followSettingsCheckProgress(), []);
  return { verification, start: startSettingsCheck };
}
