// Answers are Markdown; the HTML it turns into is sanitized, so a model's
// words can never become live markup. Fenced code is highlighted by the
// language its fence names.
import DOMPurify from 'dompurify';
import { marked } from 'marked';
import { memo, useMemo } from 'react';
import { escapeHTML, highlighted, useHighlighter } from './code';

marked.setOptions({ gfm: true, breaks: true });
marked.use({
  renderer: {
    code({ text, lang }) {
      const language = (lang ?? '').trim().split(/\s+/)[0];
      const label = language ? ` data-language="${escapeHTML(language)}"` : '';
      return `<pre class="code"${label}><code class="hljs">${highlighted(text.replace(/\n$/, ''), language)}</code></pre>`;
    },
  },
});

DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName === 'A') {
    node.setAttribute('target', '_blank');
    node.setAttribute('rel', 'noopener noreferrer');
  }
});

export const Markdown = memo(function Markdown({ text }: { text: string }) {
  const colour = useHighlighter(/^\s*(```|~~~)/m.test(text));
  const html = useMemo(
    () => DOMPurify.sanitize(marked.parse(text, { async: false }) as string, { FORBID_TAGS: ['style', 'form', 'input', 'img'] }),
    // Drawn again in colour once the highlighter has come.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [text, colour],
  );
  return <div className="md" dangerouslySetInnerHTML={{ __html: html }} />;
});
