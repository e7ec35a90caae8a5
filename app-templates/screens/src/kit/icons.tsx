// The icons of the app's menu, drawn on a 24 by 24 grid.
const paths = {
  box: "M4 7l8-4 8 4v10l-8 4-8-4z M4 7l8 4 8-4 M12 11v10",
  people: "M9 11a3 3 0 1 0 0-6 3 3 0 0 0 0 6z M3 20c0-3 3-5 6-5s6 2 6 5 M16 5a3 3 0 0 1 0 6 M21 20c0-2-1-4-4-5",
  list: "M8 6h12 M8 12h12 M8 18h12 M4 6h.01 M4 12h.01 M4 18h.01",
  calendar: "M4 6h16v14H4z M4 10h16 M8 3v4 M16 3v4",
  money: "M3 7h18v10H3z M12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6z",
  tag: "M3 12l9-9h8v8l-9 9z M16 8h.01",
  home: "M3 11l9-8 9 8 M5 10v10h14V10",
  chart: "M4 20V10 M10 20V4 M16 20v-7 M22 20H2",
  note: "M5 3h10l4 4v14H5z M15 3v4h4 M8 12h8 M8 16h6",
  star: "M12 3l3 6 6 1-4.5 4 1 6-5.5-3-5.5 3 1-6L3 10l6-1z",
} as const;

export type IconName = keyof typeof paths;
export const iconNames = Object.keys(paths) as IconName[];

export function Icon({ name, size = 20 }: { name: string; size?: number }) {
  const d = paths[name as IconName] ?? paths.box;
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8}
      strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d={d} />
    </svg>
  );
}
