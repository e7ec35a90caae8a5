// Answers are Markdown; the HTML it turns into is sanitized, so a model's
// words can never become live markup.
import DOMPurify from 'dompurify';
import { marked } from 'marked';
import { memo } from 'react';

marked.setOptions({ gfm: true, breaks: true });

DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName === 'A') {
    node.setAttribute('target', '_blank');
    node.setAttribute('rel', 'noopener noreferrer');
  }
});

export const Markdown = memo(function Markdown({ text }: { text: string }) {
  const html = DOMPurify.sanitize(marked.parse(text, { async: false }) as string, {
    FORBID_TAGS: ['style', 'form', 'input', 'img'],
  });
  return <div className="md" dangerouslySetInnerHTML={{ __html: html }} />;
});
