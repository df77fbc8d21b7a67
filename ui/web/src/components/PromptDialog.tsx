import { useId, useState } from "react";
import { Button } from "./Button";
import { Modal } from "./Modal";

export function PromptDialog({
  title,
  label,
  initialValue,
  submitLabel,
  cancelLabel,
  maxLength,
  onSubmit,
  onCancel,
}: {
  title: string;
  label: string;
  initialValue: string;
  submitLabel: string;
  cancelLabel: string;
  maxLength: number;
  onSubmit: (value: string) => void;
  onCancel: () => void;
}) {
  const titleId = useId();
  const [value, setValue] = useState(initialValue);
  const trimmed = value.trim();
  const submit = () => {
    if (trimmed) onSubmit(trimmed);
  };
  return (
    <Modal
      title={title}
      titleId={titleId}
      onClose={onCancel}
      body={
        <div className="prompt-dialog">
          <label htmlFor="prompt-dialog-input">{label}</label>
          <input
            id="prompt-dialog-input"
            className="input"
            value={value}
            maxLength={maxLength}
            onChange={(event) => setValue(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === "Enter") {
                event.preventDefault();
                submit();
              }
            }}
          />
        </div>
      }
      footer={
        <>
          <Button onClick={onCancel}>{cancelLabel}</Button>
          <Button variant="primary" disabled={!trimmed} onClick={submit}>
            {submitLabel}
          </Button>
        </>
      }
    />
  );
}
