// Placeholder until the game settings editor is built: the dialog the
// settings page opens with "Advanced Settings Editor".
import { Modal } from "../../components/widgets";

export interface AdvancedGameSettingsModalProps {
  isOpen: boolean;
  onClose: () => void;
}

export function AdvancedGameSettingsModal({ isOpen, onClose }: AdvancedGameSettingsModalProps) {
  return <Modal isOpen={isOpen} onClose={onClose} title="Game Settings" size="xl" />;
}
