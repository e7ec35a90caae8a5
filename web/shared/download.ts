// Downloads are answered with the bearer header only, so a plain link
// cannot fetch them: the page fetches the bytes and saves them as the
// person's browser saves files, or through the desktop window's own save
// dialog. The name is the one the answer suggests, else `fallback`.
import { raw } from './api';
import { desktop } from './desktop';

export async function saveDownload(res: Response, fallback: string) {
  const suggested = /filename="?([^";]+)"?/.exec(res.headers.get('Content-Disposition') ?? '')?.[1];
  const name = suggested ?? fallback;
  const bytes = await res.arrayBuffer();
  if (desktop) {
    await desktop.invoke('save_file', bytes as unknown as Record<string, unknown>, { headers: { 'x-file-name': encodeURIComponent(name) } });
    return name;
  }
  const url = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
  return name;
}

// Fetches `path` and saves what it answers.
export async function download(path: string, fallback: string) {
  return saveDownload(await raw(path), fallback);
}
