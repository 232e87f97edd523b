// The identicon of a public key. The host derives the record (hue and the
// 5 × 5 cell pattern) from the key and sends it with the view; the page only
// draws it.

export interface AvatarRecord {
  /** 0 … 359. */
  readonly hue: number;
  /** Five rows of five cells; true where the cell is filled. */
  readonly cells: readonly (readonly boolean[])[];
}

export interface AvatarCell {
  readonly row: number;
  readonly column: number;
}

/** The hue to draw: a whole number of degrees in 0 … 359; anything unusable gives 0. */
export function avatarHue(record: unknown): number {
  const hue = (record as { hue?: unknown } | null | undefined)?.hue;
  if (typeof hue !== 'number' || !Number.isFinite(hue)) return 0;
  return ((Math.round(hue) % 360) + 360) % 360;
}

/**
 * The filled cells of a record, row by row. Only the 5 × 5 pattern counts:
 * missing rows or cells are empty, extra ones and non-true values are ignored.
 */
export function avatarCells(record: unknown): AvatarCell[] {
  const rows = (record as { cells?: unknown } | null | undefined)?.cells;
  const filled: AvatarCell[] = [];
  if (!Array.isArray(rows)) return filled;
  for (let row = 0; row < 5; row++) {
    const cells: unknown = rows[row];
    if (!Array.isArray(cells)) continue;
    for (let column = 0; column < 5; column++) {
      if (cells[column] === true) filled.push({ row, column });
    }
  }
  return filled;
}

export interface AvatarProps {
  /** The key's avatar record as the view carries it. */
  avatar: AvatarRecord;
  size?: number;
}

/**
 * The 5 × 5 pattern on a 7 × 7 grid (a one-cell margin all round): the square
 * in a light shade of the hue, each filled cell in a dark shade of it.
 */
export function Avatar({ avatar, size = 36 }: AvatarProps) {
  const hue = avatarHue(avatar);
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 7 7"
      aria-hidden="true"
      focusable="false"
      style={{
        display: 'block',
        flex: 'none',
        borderRadius: `${Math.round(28 * size) / 100}px`,
        overflow: 'hidden',
      }}
    >
      <rect x={0} y={0} width={7} height={7} fill={`hsl(${hue}, 60%, 90%)`} />
      <g fill={`hsl(${hue}, 62%, 40%)`} shape-rendering="crispEdges">
        {avatarCells(avatar).map(({ row, column }) => (
          <rect key={`${row}-${column}`} x={column + 1} y={row + 1} width={1} height={1} />
        ))}
      </g>
    </svg>
  );
}
