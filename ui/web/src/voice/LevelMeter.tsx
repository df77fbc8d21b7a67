export const METER_MIN_DBFS = -60;
const STEPS = 10;

const clamp = (level: number | null) => Math.min(0, Math.max(METER_MIN_DBFS, level ?? METER_MIN_DBFS));

/** Steps lit for a level: ten steps over -60…0 dBFS, halves upwards (-57 lights one, -3 all ten). */
export function lit_steps(level: number | null): number {
  return Math.floor(((clamp(level) - METER_MIN_DBFS) * STEPS) / -METER_MIN_DBFS + 0.5);
}

/** The microphone level as ten steps, and as a meter for assistive technology. */
export function LevelMeter({ level, label }: { level: number | null; label: string }) {
  const lit = lit_steps(level);
  const rounded = Math.round(clamp(level));
  return (
    <span
      className="level-meter"
      role="meter"
      aria-label={label}
      aria-valuemin={METER_MIN_DBFS}
      aria-valuemax={0}
      aria-valuenow={rounded}
      aria-valuetext={`${rounded} dBFS`}
      data-testid="level-meter"
    >
      {Array.from({ length: STEPS }, (_, index) => (
        <span key={index} className="level-meter__step" data-lit={index < lit ? "true" : "false"} />
      ))}
    </span>
  );
}
