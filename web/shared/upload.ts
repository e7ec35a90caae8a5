// Uploads go by XMLHttpRequest, the one browser request that reports the
// progress of what it sends; fetch cannot.
import { ApiError, currentToken, refresh } from './api';

export function upload<T>(path: string, file: File, onProgress: (fraction: number) => void): Promise<T> {
  const form = new FormData();
  form.append('file', file);
  return uploadForm<T>(path, form, onProgress);
}

// A whole multipart form, sent again once after a refreshed token.
export function uploadForm<T>(path: string, form: FormData, onProgress: (fraction: number) => void): Promise<T> {
  const once = () =>
    new Promise<{ status: number; text: string }>((resolve, reject) => {
      const xhr = new XMLHttpRequest();
      xhr.open('POST', path);
      xhr.setRequestHeader('Authorization', `Bearer ${currentToken()}`);
      xhr.upload.onprogress = (e) => e.lengthComputable && onProgress(e.loaded / e.total);
      xhr.onload = () => resolve({ status: xhr.status, text: xhr.responseText });
      xhr.onerror = () => reject(new ApiError(0, 'unreachable', 'The server cannot be reached right now.'));
      xhr.send(form);
    });
  return (async () => {
    let res = await once();
    if (res.status === 401 && (await refresh())) res = await once();
    const body = res.text ? JSON.parse(res.text) : {};
    if (res.status >= 400) throw new ApiError(res.status, body.error ?? '', body.error_description ?? '', body.fields ?? {});
    return body as T;
  })();
}
