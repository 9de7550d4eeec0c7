import { AlertTriangle, Info } from "lucide-react";
import { Button } from "./Button";
import { Modal } from "./Modal";

export interface ConfirmDialogProps {
  isOpen: boolean;
  onClose: () => void;
  onConfirm: () => void;
  title: string;
  message: string;
  confirmText?: string;
  cancelText?: string;
  variant?: "warning" | "danger" | (string & {});
}

export function ConfirmDialog({
  isOpen,
  onClose,
  onConfirm,
  title,
  message,
  confirmText = "Continue",
  cancelText = "Cancel",
  variant = "warning",
}: ConfirmDialogProps) {
  const icon =
    variant === "danger" ? (
      <AlertTriangle size={20} className="confirm-icon text-danger" aria-hidden="true" />
    ) : variant === "warning" ? (
      <AlertTriangle size={20} className="confirm-icon text-warning" aria-hidden="true" />
    ) : (
      <Info size={20} className="confirm-icon text-primary" aria-hidden="true" />
    );
  return (
    <Modal isOpen={isOpen} onClose={onClose} size="sm">
      <div className="confirm">
        <div className="confirm-row">
          {icon}
          <div>
            <h3 className="confirm-title">{title}</h3>
            <p className="confirm-message">{message}</p>
          </div>
        </div>
        <div className="confirm-buttons">
          <Button variant="ghost" size="sm" onClick={onClose}>
            {cancelText}
          </Button>
          <Button
            variant={variant === "danger" ? "danger" : "primary"}
            size="sm"
            onClick={() => {
              onConfirm();
              onClose();
            }}
          >
            {confirmText}
          </Button>
        </div>
      </div>
    </Modal>
  );
}
