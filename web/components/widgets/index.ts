export { Button, Spinner, type ButtonProps, type ButtonSize, type ButtonVariant } from "./Button";
export { Tooltip, tooltipPosition, type TooltipProps } from "./Tooltip";
export { ProgressBar, progressPercent, type ProgressBarProps } from "./ProgressBar";
export { Input, inputIdFor, type InputProps } from "./Input";
export { Select, type SelectOption, type SelectProps } from "./Select";
export { Modal, type ModalProps } from "./Modal";
export { ConfirmDialog, type ConfirmDialogProps } from "./ConfirmDialog";
export { Toggle, type ToggleProps } from "./Toggle";
