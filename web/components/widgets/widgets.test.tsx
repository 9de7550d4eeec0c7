import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { Button, ConfirmDialog, Input, Modal, ProgressBar, Select, Toggle, Tooltip, tooltipPosition } from ".";

describe("Button", () => {
  it.each([
    [{}, ["btn-primary", "btn-md"], false],
    [{ variant: "danger", size: "lg" }, ["btn-danger", "btn-lg"], false],
    [{ isLoading: true }, ["btn-primary"], true],
    [{ disabled: true, className: "extra" }, ["btn-primary", "extra"], true],
  ] as const)("%j", (props, classes, disabled) => {
    const onClick = vi.fn();
    render(
      <Button {...props} onClick={onClick}>
        Go
      </Button>,
    );
    const button = screen.getByRole("button", { name: "Go" });
    for (const c of classes) expect(button.classList).toContain(c);
    expect((button as HTMLButtonElement).disabled).toBe(disabled);
    expect(button.querySelector(".animate-spin") !== null).toBe("isLoading" in props);
    fireEvent.click(button);
    expect(onClick).toHaveBeenCalledTimes(disabled ? 0 : 1);
  });
});

describe("Tooltip", () => {
  it.each([
    [39, "top", "bottom"],
    [40, "top", "top"],
    [300, "bottom", "bottom"],
  ] as const)("an element %i px from the top with placement %s opens %s", (top, placement, side) => {
    const p = tooltipPosition({ top, bottom: top + 20, left: 100, width: 40 }, placement);
    expect(p).toEqual({ x: 120, y: side === "top" ? top - 8 : top + 28, side });
  });

  it("shows in the document body, keeps the child's handlers and survives a quick out-and-back", () => {
    vi.useFakeTimers();
    const own = vi.fn();
    const { container } = render(
      <div>
        <Tooltip label="Settings">
          <button type="button" onMouseEnter={own}>
            gear
          </button>
        </Tooltip>
      </div>,
    );
    const button = screen.getByRole("button");
    fireEvent.mouseEnter(button);
    expect(own).toHaveBeenCalled();
    const tip = screen.getByRole("tooltip");
    expect(tip.textContent).toBe("Settings");
    expect(container.contains(tip)).toBe(false);
    fireEvent.mouseLeave(button);
    act(() => vi.advanceTimersByTime(100));
    fireEvent.mouseEnter(button);
    act(() => vi.advanceTimersByTime(200));
    expect(screen.getByRole("tooltip")).toBeTruthy();
    fireEvent.mouseLeave(button);
    act(() => vi.advanceTimersByTime(150));
    expect(screen.queryByRole("tooltip")).toBeNull();
  });
});

describe("floating elements in a scaled page", () => {
  it("place tooltips and lists in the root's unscaled coordinates", () => {
    const root = document.documentElement;
    vi.spyOn(root, "offsetWidth", "get").mockReturnValue(1280);
    vi.spyOn(root, "getBoundingClientRect").mockReturnValue({ width: 1088 } as DOMRect);
    render(
      <>
        <Tooltip label="Close">
          <button type="button">x</button>
        </Tooltip>
        <Select value="a" onChange={() => {}} options={[{ value: "a", label: "A" }]} />
      </>,
    );
    const [tipButton, selectButton] = screen.getAllByRole("button");
    vi.spyOn(tipButton, "getBoundingClientRect").mockReturnValue({ top: 85, bottom: 102, left: 850, width: 34 } as DOMRect);
    vi.spyOn(selectButton, "getBoundingClientRect").mockReturnValue({ top: 170, bottom: 195.5, left: 425, width: 170 } as DOMRect);
    fireEvent.mouseEnter(tipButton);
    const tip = screen.getByRole("tooltip");
    expect([tip.style.left, tip.style.top]).toEqual(["1020px", "92px"]);
    fireEvent.click(selectButton);
    const list = screen.getByRole("listbox");
    expect([list.style.left, list.style.top, list.style.width]).toEqual(["500px", "234px", "200px"]);
  });
});

describe("ProgressBar", () => {
  it.each([
    [50, 100, "50.0%", "50%"],
    [150, 100, "100.0%", "100%"],
    [-5, 100, "0.0%", "0%"],
    [1, 3, "33.3%", `${(1 / 3) * 100}%`],
  ])("value %d of %d shows %s", (value, max, text, width) => {
    const { container } = render(<ProgressBar value={value} max={max} label="Download" />);
    expect(screen.getByText(text)).toBeTruthy();
    expect((container.querySelector(".progress-fill") as HTMLElement).style.width).toBe(width);
  });

  it("without label and percent it has no header", () => {
    const { container } = render(<ProgressBar value={5} showPercent={false} size="sm" variant="success" />);
    expect(container.querySelector(".progress-header")).toBeNull();
    expect(container.querySelector(".progress-sm .progress-fill-success")).not.toBeNull();
  });
});

describe("Input", () => {
  it.each([
    ["Invitation Ticket", undefined, "invitation-ticket"],
    ["Confirm   Password", undefined, "confirm-password"],
    ["E-mail", "mail", "mail"],
  ])("label %s with id %s gives the input id %s", (label, id, want) => {
    render(<Input label={label} id={id} />);
    expect(screen.getByLabelText(label, { normalizer: (t) => t }).id).toBe(want);
  });

  it("shows its error", () => {
    render(<Input label="Email" error="Required" />);
    expect(screen.getByText("Required")).toBeTruthy();
    expect(screen.getByLabelText("Email").classList).toContain("input-error");
  });
});

describe("Select", () => {
  const options = [
    { value: "a", label: "Alpha" },
    { value: "b", label: "Beta" },
  ];
  function Harness({ initial = "a", onChange = () => {} }: { initial?: string; onChange?: (v: string) => void }) {
    const [value, setValue] = useState(initial);
    return (
      <Select
        value={value}
        options={options}
        onChange={(v) => {
          onChange(v);
          setValue(v);
        }}
      />
    );
  }

  it("shows the placeholder for a value that matches no option", () => {
    render(<Harness initial="zzz" />);
    expect(screen.getByRole("button").textContent).toBe("Select...");
  });

  it("choosing an option closes the list at once", () => {
    const onChange = vi.fn();
    render(<Harness onChange={onChange} />);
    fireEvent.click(screen.getByRole("button"));
    expect(screen.getByRole("listbox")).toBeTruthy();
    fireEvent.mouseDown(screen.getByRole("option", { name: "Beta" }));
    expect(onChange).toHaveBeenCalledWith("b");
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(screen.getByRole("button").textContent).toBe("Beta");
  });

  it("a press outside plays the closing animation, then removes the list", () => {
    render(<Harness />);
    fireEvent.click(screen.getByRole("button"));
    fireEvent.mouseDown(document.body);
    const list = screen.getByRole("listbox");
    expect(list.classList).toContain("animate-select-out");
    fireEvent.animationEnd(list);
    expect(screen.queryByRole("listbox")).toBeNull();
  });
});

describe("Modal", () => {
  it("closed and opened again within 200 ms stays; Escape works only while open", () => {
    vi.useFakeTimers();
    const onClose = vi.fn();
    const { rerender } = render(
      <Modal isOpen title="Title" onClose={onClose}>
        body
      </Modal>,
    );
    expect(screen.getByRole("dialog")).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    rerender(<Modal isOpen={false} title="Title" onClose={onClose}>body</Modal>);
    act(() => vi.advanceTimersByTime(150));
    rerender(<Modal isOpen title="Title" onClose={onClose}>body</Modal>);
    act(() => vi.advanceTimersByTime(500));
    expect(screen.getByRole("dialog")).toBeTruthy();
    rerender(<Modal isOpen={false} title="Title" onClose={onClose}>body</Modal>);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    act(() => vi.advanceTimersByTime(199));
    expect(screen.queryByRole("dialog")).not.toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it.each([
    ["sm", "modal-sm"],
    ["xl", "modal-xl"],
    ["huge", "modal-md"],
  ])("size %s uses %s; the backdrop and the close button ask to close", (size, cls) => {
    const onClose = vi.fn();
    render(<Modal isOpen title="T" size={size} onClose={onClose} />);
    expect(document.querySelector(`.modal-panel.${cls}`)).not.toBeNull();
    fireEvent.click(document.querySelector(".modal-backdrop")!);
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});

describe("ConfirmDialog", () => {
  it.each([
    [undefined, "btn-primary"],
    ["danger", "btn-danger"],
    ["info", "btn-primary"],
  ])("variant %s: default texts, confirm before close", (variant, confirmClass) => {
    const order: string[] = [];
    render(
      <ConfirmDialog
        isOpen
        variant={variant}
        title="Remove mods?"
        message="This deletes MODS."
        onConfirm={() => order.push("confirm")}
        onClose={() => order.push("close")}
      />,
    );
    const confirm = screen.getByRole("button", { name: "Continue" });
    expect(confirm.classList).toContain(confirmClass);
    fireEvent.click(confirm);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(order).toEqual(["confirm", "close", "close"]);
  });
});

describe("Toggle", () => {
  it.each([true, false])("checked %s calls onChange with the opposite", (checked) => {
    const onChange = vi.fn();
    render(<Toggle checked={checked} onChange={onChange} label="Disable slideshow" description="Static background" />);
    const sw = screen.getByRole("switch", { name: "Disable slideshow" });
    expect(sw.getAttribute("aria-checked")).toBe(String(checked));
    expect(sw.classList.contains("toggle-on")).toBe(checked);
    fireEvent.click(sw);
    expect(onChange).toHaveBeenCalledWith(!checked);
    expect(screen.getByText("Static background")).toBeTruthy();
  });
});
