import type { ComponentType } from "react";

// A page of the menu. The kinds of things made with app_new_kind add their
// own list pages to `pages` from their files.
export type PageEntry = { key: string; label: string; icon: string; Screen: ComponentType };

export const pages: PageEntry[] = [];

const modules = import.meta.glob<{ page?: PageEntry }>("./*.tsx", { eager: true });
for (const path of Object.keys(modules).sort()) {
  const entry = modules[path].page;
  if (entry) pages.push(entry);
}
