import type { ReactNode } from "react";
import { Icon } from "./icons";

export type MenuItem = { key: string; label: string; icon: string };

// The look's frame: the app's name and its menu beside the open page.
export function AppFrame(props: { name: string; menu: MenuItem[]; open: string; onOpen: (key: string) => void; children: ReactNode }) {
  return (
    <div className="frame">
      <nav className="frame-menu">
        <div className="frame-name">{props.name}</div>
        {props.menu.map((m) => (
          <button key={m.key} className={m.key === props.open ? "menu-item open" : "menu-item"} onClick={() => props.onOpen(m.key)}>
            <Icon name={m.icon} /> <span>{m.label}</span>
          </button>
        ))}
      </nav>
      <main className="frame-page">{props.children}</main>
    </div>
  );
}
