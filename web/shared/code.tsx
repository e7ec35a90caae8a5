// Code drawn in colour. The highlighter is a script of its own, fetched
// the first time a page draws code, so the first load carries none of it;
// until it is there code is shown plain, then drawn again in colour. A
// block whose language is not known is shown plain: guessing the language
// of every block costs more than it helps.
import { useEffect, useState } from 'react';

type Highlighter = typeof import('./languages').default;
let hljs: Highlighter | undefined;
let loading: Promise<void> | undefined;
const waiting = new Set<() => void>();

// Whether the highlighter is here; asks for it when `wanted`, and redraws
// the caller once it comes.
export function useHighlighter(wanted = true) {
  const [, redraw] = useState(0);
  useEffect(() => {
    if (hljs || !wanted) return;
    const done = () => redraw((n) => n + 1);
    waiting.add(done);
    loading ??= import('./languages').then((m) => {
      hljs = m.default;
      for (const f of waiting) f();
      waiting.clear();
    });
    return () => void waiting.delete(done);
  }, [wanted]);
  return !!hljs;
}

const escapes: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
export const escapeHTML = (text: string) => text.replace(/[&<>"']/g, (ch) => escapes[ch]);

// The code as HTML: spans of highlight.js's classes around escaped text.
export function highlighted(code: string, language?: string): string {
  const name = language?.toLowerCase();
  if (!hljs || !name || !hljs.getLanguage(name)) return escapeHTML(code);
  return hljs.highlight(code, { language: name, ignoreIllegals: true }).value;
}

export function Code({ text, language, className = '' }: { text: string; language?: string; className?: string }) {
  useHighlighter(!!language);
  return (
    <pre className={`code ${className}`} data-language={language}>
      <code className="hljs" dangerouslySetInnerHTML={{ __html: highlighted(text, language) }} />
    </pre>
  );
}
