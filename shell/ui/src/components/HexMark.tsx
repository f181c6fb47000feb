import type { CSSProperties } from "react";

const R = 4.3;
const DX = 1.5 * R;
const DY = (R * Math.sqrt(3)) / 2;

/** Corners of a flat-topped hexagon, three decimals each. */
export function hexPoints(cx: number, cy: number, r: number = R): string {
  const corners: string[] = [];
  for (let k = 0; k < 6; k++) {
    const angle = (k * Math.PI) / 3;
    corners.push(`${(cx + r * Math.cos(angle)).toFixed(3)},${(cy + r * Math.sin(angle)).toFixed(3)}`);
  }
  return corners.join(" ");
}

export const HEXAGONS = [
  { points: hexPoints(12, 12 - DY), opacity: 0.95 },
  { points: hexPoints(12 - DX, 12 + DY), opacity: 0.55 },
  { points: hexPoints(12 + DX, 12 + DY), opacity: 0.55 },
];

/** The program's mark; drawn in the colour of the text it stands in. */
export function HexMark({ size = 16, style }: { size?: number; style?: CSSProperties }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.4}
      strokeLinejoin="round"
      aria-hidden="true"
      style={style}
    >
      {HEXAGONS.map((h) => (
        <polygon key={h.points} points={h.points} opacity={h.opacity} />
      ))}
    </svg>
  );
}
