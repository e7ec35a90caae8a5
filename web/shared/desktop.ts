// The desktop program's bridge, present only when the page runs inside its
// window: commands resolve with their value or reject with a sentence.
interface Bridge {
  invoke(name: string, args?: Record<string, unknown>, options?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: { event: string; payload: unknown }) => void): () => void;
}

declare global {
  interface Window {
    __KUV__?: Bridge;
    __KUV_APPEARANCE__?: string;
  }
}

export const desktop: Bridge | undefined = typeof window !== 'undefined' ? window.__KUV__ : undefined;

export async function invoke<T>(name: string, args?: Record<string, unknown>): Promise<T> {
  if (!desktop) throw new Error('not in the desktop program');
  return (await desktop.invoke(name, args)) as T;
}

// What a turn says of this computer; empty in a plain browser.
export async function computerOfTurn(workspace: number | undefined): Promise<Record<string, unknown>> {
  if (!desktop) return {};
  const out: Record<string, unknown> = {};
  try {
    out.device_id = await invoke<string>('link_device');
    const folder = await invoke<string | null>('chosen_folder', { workspace });
    if (folder) out.working_folder = folder;
    out.machine = await invoke('machine_environment');
  } catch {
    // the link is not up yet: the turn goes without this computer
  }
  return out;
}
