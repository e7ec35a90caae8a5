// Brains: the workspace's knowledge in three columns (brains, the chosen
// brain's categories, the chosen category's documents) beside the chosen
// document, read in one request; documents written here or added from
// Markdown files with progress; and what a search finds across brains.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { api, get, post, put } from '../../shared/api';
import { FormProblem, problemsOf, type Problems } from '../../shared/fields';
import { Actions, DeleteButton, Screen, TextInput, TickList, useCan, useConsole, useForm, when } from './ui';

interface Stamped {
  created_by_name?: string;
  updated_by_name?: string;
  updated_at?: string;
}
interface Brain extends Stamped {
  id: number;
  name: string;
  description: string;
  locked: boolean;
  app?: string;
  categories: number;
  documents: number;
}
interface Category extends Stamped {
  id: number;
  name: string;
  description: string;
  weight: number;
  documents: number;
}
interface Link {
  id: number;
  title: string;
  category_id: number;
  category: string;
}
interface Document extends Stamped {
  id: number;
  category_id: number;
  title: string;
  content: string;
  weight: number;
  related: Link[];
}
interface View {
  brains: Brain[];
  brain_id: number;
  categories: Category[];
  category_id: number;
  documents: Document[];
  document_id: number;
  document: Document | null;
}
interface Hit {
  document_id: number;
  brain_id: number;
  brain: string;
  category_id: number;
  category: string;
  title: string;
  snippet: string;
}

const stamp = (r: Stamped) => (r.updated_at ? `Changed ${when(r.updated_at)}${r.updated_by_name ? ` by ${r.updated_by_name}` : ''}${r.created_by_name ? `; written by ${r.created_by_name}` : ''}.` : '');

export function BrainsScreen() {
  const may = useCan();
  const { say } = useConsole();
  const queries = useQueryClient();
  const [at, setAt] = useState({ brain: 0, category: 0, document: 0 });
  const view = useQuery({ queryKey: ['brains-view', at], queryFn: () => get<View>(`/v1/brains/view?brain=${at.brain || ''}&category=${at.category || ''}&document=${at.document || ''}`) });
  const [editing, setEditing] = useState<'brain' | 'category' | 'document' | 'new-brain' | 'new-category' | 'new-document' | null>(null);
  const reread = () => queries.invalidateQueries({ queryKey: ['brains-view'] });
  const v = view.data;
  const brain = v?.brains.find((b) => b.id === v.brain_id);
  const category = v?.categories.find((c) => c.id === v.category_id);
  const done = async (text?: string) => {
    setEditing(null);
    if (text) say(text);
    await reread();
  };
  const column = <T extends { id: number }>(label: string, rows: T[] | undefined, chosen: number, name: (r: T) => string, pick: (r: T) => void, add?: () => void) => (
    <section className="column" aria-label={label}>
      <header className="screen-head">
        <h2>{label}</h2>
        {add && (
          <button className="link" onClick={add}>
            Add
          </button>
        )}
      </header>
      {rows?.length === 0 && <p className="hint">None yet.</p>}
      <ul className="picks">
        {rows?.map((r) => (
          <li key={r.id}>
            <button className={r.id === chosen ? 'pick chosen' : 'pick'} aria-current={r.id === chosen} onClick={() => pick(r)}>
              {name(r)}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
  return (
    <Screen title="Brains">
      <Search />
      {!v && <p className="hint">Loading…</p>}
      {v && (
        <div className="three">
          {column('Brains', v.brains, v.brain_id, (b) => `${b.name}${b.locked ? ' (locked)' : ''}${b.app ? ` · app ${b.app}` : ''}`, (b) => setAt({ brain: b.id, category: 0, document: 0 }), may('brains:create') ? () => setEditing('new-brain') : undefined)}
          {column('Categories', v.categories, v.category_id, (c) => `${c.name} (${c.documents})`, (c) => setAt({ brain: v.brain_id, category: c.id, document: 0 }), brain && may('brains:edit') ? () => setEditing('new-category') : undefined)}
          {column('Documents', v.documents, v.document_id, (d) => d.title, (d) => setAt({ brain: v.brain_id, category: v.category_id, document: d.id }), category && may('brains:edit') ? () => setEditing('new-document') : undefined)}
          <section className="column wide-column" aria-label="Document">
            {editing === 'new-brain' && <BrainForm onDone={done} />}
            {editing === 'brain' && brain && <BrainForm brain={brain} onDone={done} />}
            {editing === 'new-category' && brain && <CategoryForm brainId={brain.id} onDone={done} />}
            {editing === 'category' && category && <CategoryForm brainId={v.brain_id} category={category} onDone={done} />}
            {editing === 'new-document' && category && (
              <>
                <DocumentForm categoryId={category.id} categories={v.categories} documents={v.documents} onDone={done} />
                <FromFiles categoryId={category.id} onDone={done} />
              </>
            )}
            {editing === 'document' && v.document && <DocumentForm categoryId={v.category_id} categories={v.categories} documents={v.documents} document={v.document} onDone={done} />}
            {!editing && (
              <>
                {brain && (
                  <div className="panel">
                    <h2>{brain.name}</h2>
                    <p>{brain.description}</p>
                    <p className="hint">
                      {brain.locked ? 'Locked: agents read it but do not write it. ' : ''}
                      {stamp(brain)}
                    </p>
                    <p className="form-actions">
                      {may('brains:edit') && <button onClick={() => setEditing('brain')}>Edit the brain</button>}
                      {may('brains:delete') && (
                        <DeleteButton
                          what={brain.name}
                          warning="Its categories and documents go with it."
                          onDelete={async () => {
                            await api('DELETE', `/v1/brains/${brain.id}`);
                            setAt({ brain: 0, category: 0, document: 0 });
                            await done(`The brain ${brain.name} was deleted.`);
                          }}
                        />
                      )}
                    </p>
                  </div>
                )}
                {category && (
                  <p className="form-actions">
                    <span className="hint">Category {category.name}. {stamp(category)}</span>
                    {may('brains:edit') && <button onClick={() => setEditing('category')}>Edit the category</button>}
                    {may('brains:edit') && (
                      <DeleteButton
                        what={`the category ${category.name}`}
                        warning="Its documents go with it."
                        onDelete={async () => {
                          await api('DELETE', `/v1/brain-categories/${category.id}`);
                          setAt({ brain: v.brain_id, category: 0, document: 0 });
                          await done(`The category ${category.name} was deleted.`);
                        }}
                      />
                    )}
                  </p>
                )}
                {v.document && (
                  <article className="panel" aria-label={v.document.title}>
                    <h2>{v.document.title}</h2>
                    <pre className="document">{v.document.content}</pre>
                    {v.document.related.length > 0 && <p className="hint">Related: {v.document.related.map((r) => `${r.title} (${r.category})`).join(', ')}</p>}
                    <p className="hint">{stamp(v.document)}</p>
                    <p className="form-actions">
                      {may('brains:edit') && <button onClick={() => setEditing('document')}>Edit the document</button>}
                      {may('brains:edit') && (
                        <DeleteButton
                          what={v.document.title}
                          onDelete={async () => {
                            await api('DELETE', `/v1/brain-documents/${v.document!.id}`);
                            setAt({ brain: v.brain_id, category: v.category_id, document: 0 });
                            await done('The document was deleted.');
                          }}
                        />
                      )}
                    </p>
                  </article>
                )}
                {v.brains.length === 0 && <div className="empty-state">No brain yet. A brain holds documents agents read, sorted in categories.</div>}
              </>
            )}
          </section>
        </div>
      )}
    </Screen>
  );
}

function BrainForm({ brain, onDone }: { brain?: Brain; onDone: (text?: string) => void }) {
  const f = useForm({ name: brain?.name ?? '', description: brain?.description ?? '', locked: brain?.locked ?? false });
  return (
    <form
      noValidate
      className="panel"
      aria-label={brain ? `Edit ${brain.name}` : 'Add a brain'}
      onSubmit={(e) => {
        e.preventDefault();
        void f.run(['name', 'description', 'locked'], async () => {
          const saved = brain ? await put<Brain>(`/v1/brains/${brain.id}`, f.v) : await post<Brain>('/v1/brains', f.v);
          onDone(brain ? `The brain ${saved.name} was saved.` : `The brain ${saved.name} was added.`);
        });
      }}
    >
      <TextInput label="Name" name="name" value={f.v.name} onChange={f.set('name')} problems={f.problems} required />
      <TextInput label="Description" name="description" multiline value={f.v.description} onChange={f.set('description')} problems={f.problems} />
      <label className="tick">
        <input type="checkbox" checked={f.v.locked} onChange={(e) => f.set('locked')(e.target.checked)} />
        <span>Locked: agents read it and never write it</span>
      </label>
      <Actions busy={f.busy} label={brain ? 'Save' : 'Add the brain'} problems={f.problems} onCancel={() => onDone()} />
    </form>
  );
}

function CategoryForm({ brainId, category, onDone }: { brainId: number; category?: Category; onDone: (text?: string) => void }) {
  const f = useForm({ name: category?.name ?? '', description: category?.description ?? '', weight: category?.weight ?? 0 });
  return (
    <form
      noValidate
      className="panel"
      aria-label={category ? `Edit ${category.name}` : 'Add a category'}
      onSubmit={(e) => {
        e.preventDefault();
        void f.run(['name', 'description', 'weight'], async () => {
          const body = { ...f.v, weight: Number(f.v.weight) || 0 };
          const saved = category ? await put<Category>(`/v1/brain-categories/${category.id}`, body) : await post<Category>(`/v1/brains/${brainId}/categories`, body);
          onDone(category ? `The category ${saved.name} was saved.` : `The category ${saved.name} was added.`);
        });
      }}
    >
      <TextInput label="Name" name="name" value={f.v.name} onChange={f.set('name')} problems={f.problems} required />
      <TextInput label="Description" name="description" multiline value={f.v.description} onChange={f.set('description')} problems={f.problems} />
      <TextInput label="Order" name="weight" type="number" value={f.v.weight} onChange={f.set('weight')} problems={f.problems} hint="Lower comes first." />
      <Actions busy={f.busy} label={category ? 'Save' : 'Add the category'} problems={f.problems} onCancel={() => onDone()} />
    </form>
  );
}

function DocumentForm(props: { categoryId: number; categories: Category[]; documents: Document[]; document?: Document; onDone: (text?: string) => void }) {
  const d = props.document;
  const f = useForm({
    title: d?.title ?? '',
    content: d?.content ?? '',
    weight: d?.weight ?? 0,
    category_id: d?.category_id ?? props.categoryId,
    related: (d?.related ?? []).map((r) => r.id),
  });
  return (
    <form
      noValidate
      className="panel"
      aria-label={d ? `Edit ${d.title}` : 'Write a document'}
      onSubmit={(e) => {
        e.preventDefault();
        void f.run(['title', 'content', 'weight', 'category_id', 'related'], async () => {
          // The related list replaces every link, so the current one is
          // always sent.
          const body = { title: f.v.title, content: f.v.content, weight: Number(f.v.weight) || 0, related: f.v.related, ...(d ? { category_id: f.v.category_id } : {}) };
          d ? await put(`/v1/brain-documents/${d.id}`, body) : await post(`/v1/brain-categories/${props.categoryId}/documents`, body);
          props.onDone(d ? `The document ${f.v.title} was saved.` : `The document ${f.v.title} was written.`);
        });
      }}
    >
      <TextInput label="Title" name="title" value={f.v.title} onChange={f.set('title')} problems={f.problems} required />
      <TextInput label="Content (Markdown)" name="content" multiline value={f.v.content} onChange={f.set('content')} problems={f.problems} />
      {d && (
        <label className="field">
          <span>Category</span>
          <select name="category_id" value={f.v.category_id} onChange={(e) => f.set('category_id')(Number(e.target.value))}>
            {props.categories.map((c) => (
              <option key={c.id} value={c.id}>
                {c.name}
              </option>
            ))}
          </select>
          {f.problems?.fields.category_id && (
            <span className="problem" role="alert" data-field="category_id">
              {f.problems.fields.category_id}
            </span>
          )}
        </label>
      )}
      <TickList
        label="Related documents"
        name="related"
        value={f.v.related}
        onChange={f.set('related')}
        options={props.documents.filter((x) => x.id !== d?.id).map((x) => ({ value: x.id, label: x.title }))}
        problems={f.problems}
        hint="Links go both ways."
      />
      <Actions busy={f.busy} label={d ? 'Save' : 'Write the document'} problems={f.problems} onCancel={() => props.onDone()} />
    </form>
  );
}

// Markdown or text files become documents of the category, one by one,
// titled by their file names.
function FromFiles({ categoryId, onDone }: { categoryId: number; onDone: (text?: string) => void }) {
  const [progress, setProgress] = useState<{ done: number; of: number } | null>(null);
  const [problems, setProblems] = useState<Problems>();
  const add = async (files: FileList | null) => {
    if (!files?.length) return;
    setProblems(undefined);
    const list = [...files];
    setProgress({ done: 0, of: list.length });
    const failed: string[] = [];
    for (const [i, file] of list.entries()) {
      try {
        const content = await file.text();
        await post(`/v1/brain-categories/${categoryId}/documents`, { title: file.name.replace(/\.(md|markdown|txt)$/i, ''), content, weight: 0, related: [] });
      } catch (err) {
        failed.push(`${file.name}: ${problemsOf(err).form ?? Object.values(problemsOf(err).fields).join(' ')}`);
      }
      setProgress({ done: i + 1, of: list.length });
    }
    setProgress(null);
    if (failed.length) setProblems({ form: failed.join(' '), fields: {} });
    onDone(`${list.length - failed.length} of ${list.length} files became documents.`);
  };
  return (
    <div className="panel">
      <label className="field upload">
        <span>Or add Markdown files</span>
        <input type="file" multiple accept=".md,.markdown,.txt,text/markdown,text/plain" onChange={(e) => void add(e.target.files)} />
      </label>
      {progress && <progress aria-label="Adding the files" max={progress.of} value={progress.done} />}
      <FormProblem problems={problems} />
    </div>
  );
}

function Search() {
  const [q, setQ] = useState('');
  const [asked, setAsked] = useState('');
  const hits = useQuery({ queryKey: ['brain-search', asked], queryFn: () => get<Hit[]>(`/v1/brains/search?q=${encodeURIComponent(asked)}&limit=50`), enabled: asked.length > 0 });
  return (
    <div className="search">
    <form
      className="inline-add"
      role="search"
      aria-label="Search the brains"
      onSubmit={(e) => {
        e.preventDefault();
        setAsked(q.trim());
      }}
    >
      <input type="search" aria-label="Words to find" placeholder="Find in every brain (words of three letters or more)" value={q} onChange={(e) => setQ(e.target.value)} />
      <button type="submit">Search</button>
    </form>
      {asked && hits.data && (
        <ul className="hits" aria-label="What the search found">
          {hits.data.length === 0 && <li className="hint">Nothing found.</li>}
          {hits.data.map((h) => (
            <li key={h.document_id}>
              <strong>{h.title}</strong> <span className="hint">{h.brain} · {h.category}</span>
              <br />
              <span>{h.snippet}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
