// Light and dark follow the system unless the desktop program holds the
// person's choice; applied before the first paint.
export function applyTheme() {
  const chosen = window.__KUV_APPEARANCE__;
  const media = window.matchMedia('(prefers-color-scheme: dark)');
  const set = () => {
    const dark = chosen === 'dark' || (chosen !== 'light' && media.matches);
    document.documentElement.dataset.theme = dark ? 'dark' : 'light';
  };
  set();
  media.addEventListener('change', set);
}
