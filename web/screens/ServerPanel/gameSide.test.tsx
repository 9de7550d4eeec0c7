import { act, render } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { resetPlayFlow, usePlayStore } from "../../state/playFlow";
import { resetAllStores } from "../../test/stores";
import { usePlayMessages } from "./gameSide";

beforeEach(() => {
  resetAllStores();
  resetPlayFlow();
});

describe("the run's messages", () => {
  const say = (text: string) => act(() => usePlayStore.setState((s) => ({ message: { text, seq: (s.message?.seq ?? 0) + 1 } })));

  it("reach a card's own error message, without the ones from before it was shown", () => {
    say("old");
    const seen: string[] = [];
    function Card() {
      usePlayMessages((t) => seen.push(t));
      return null;
    }
    render(<Card />);
    say("The game crashed. You have been signed out — mod files have been cleaned.");
    say("The game crashed. You have been signed out — mod files have been cleaned.");
    expect(seen).toEqual([
      "The game crashed. You have been signed out — mod files have been cleaned.",
      "The game crashed. You have been signed out — mod files have been cleaned.",
    ]);
  });
});
