// Skills: packages imported (many at once, with progress and a result per
// file), each skill's versions newest first with the live one marked, the
// chosen version's files and SKILL.md, its title, description and status,
// going live with another version, and drafts edited file by file.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { api, get, post, put } from '../../shared/api';
import { download } from '../../shared/download';
import { FormProblem, problemsOf, type Problems } from '../../shared/fields';
import { uploadForm } from '../../shared/upload';
import { Actions, DeleteButton, Screen, SelectInput, Table, TextInput, useCan, useConsole, useForm, when } from './ui';

interface Version {
  id: number;
  number: number;
  source: string;
  status: string;
  title: string;
  description: string;
  change_summary: string;
  created_at: string;
  created_by_name?: string;
}
interface Skill {
  id: number;
  name: string;
  title: string;
  description: string;
  status: string;
  active_version_id: number | null;
  updated_at: string;
  updated_by_name?: string;
  created_by_name?: string;
  agent_created: boolean;
}
interface File {
  id: number;
  path: string;
  file_type: string;
  mime_type: string;
  binary: boolean;
  size_bytes: number;
  text?: string;
}
interface View {
  skills: Skill[];
  skill_id: number;
  skill: Skill | null;
  versions: Version[];
  version_id: number;
  files: File[];
  sections: { id: number; heading: string; path: string }[];
  manifest: File | null;
}
interface Imported {
  file: string;
  status: string;
  reason?: string;
}

export function SkillsScreen() {
  const may = useCan();
  const { say } = useConsole();
  const queries = useQueryClient();
  const [at, setAt] = useState({ skill: 0, version: 0 });
  const view = useQuery({ queryKey: ['skills-view', at], queryFn: () => get<View>(`/v1/skills/view?skill=${at.skill || ''}&version=${at.version || ''}`) });
  const [drafting, setDrafting] = useState(false);
  const reread = () => queries.invalidateQueries({ queryKey: ['skills-view'] });
  const v = view.data;
  const skill = v?.skill;
  return (
    <Screen title="Skills">
      {may('skills:create') && <ImportForm onDone={() => void reread()} />}
      {!v && <p className="hint">Loading…</p>}
      {v && v.skills.length === 0 && <div className="empty-state">No skill yet. Import a skill package (a folder with its SKILL.md, zipped).</div>}
      {v && v.skills.length > 0 && (
        <div className="two">
          <section aria-label="Skills list" className="column">
            <ul className="picks">
              {v.skills.map((s) => (
                <li key={s.id}>
                  <button className={s.id === v.skill_id ? 'pick chosen' : 'pick'} aria-current={s.id === v.skill_id} onClick={() => setAt({ skill: s.id, version: 0 })}>
                    {s.title || s.name} {s.status !== 'active' && <span className="hint">({s.status})</span>}
                  </button>
                </li>
              ))}
            </ul>
          </section>
          {skill && (
            <section aria-label={`The skill ${skill.title || skill.name}`}>
              <SkillForm key={`${skill.id}-${skill.updated_at}`} skill={skill} versions={v.versions} onDone={() => void reread()} />
              <h2>Versions</h2>
              <Table
                label={`Versions of ${skill.name}`}
                rows={v.versions}
                rowKey={(x) => x.id}
                columns={[
                  { label: 'Version', value: (x) => x.number, render: (x) => <button className="link" onClick={() => setAt({ skill: skill.id, version: x.id })}>{`Version ${x.number}`}{x.id === v.version_id ? ' (shown)' : ''}</button> },
                  { label: 'Live', value: (x) => (x.id === skill.active_version_id ? 'live' : x.status) },
                  { label: 'Source', value: (x) => x.source },
                  { label: 'Change', value: (x) => x.change_summary },
                  { label: 'Made', value: (x) => x.created_at, render: (x) => `${when(x.created_at)}${x.created_by_name ? ` by ${x.created_by_name}` : ''}` },
                ]}
                empty={<p>No version.</p>}
                actions={(x) =>
                  x.id !== skill.active_version_id &&
                  x.status === 'draft' &&
                  may('skills:create') && (
                    <DeleteButton
                      what={`the draft version ${x.number}`}
                      onDelete={async () => {
                        await api('DELETE', `/v1/skills/${skill.id}/versions/${x.id}`);
                        say(`The draft version ${x.number} was thrown away.`);
                        setAt({ skill: skill.id, version: 0 });
                        await reread();
                      }}
                    />
                  )
                }
              />
              <h2>Files of this version</h2>
              <Table
                label="Files"
                rows={v.files}
                rowKey={(f) => f.id}
                columns={[
                  { label: 'File', value: (f) => f.path },
                  { label: 'Kind', value: (f) => f.file_type },
                  { label: 'Size', value: (f) => f.size_bytes },
                ]}
                empty={<p>No files.</p>}
                actions={(f) => <DownloadButton file={f} />}
              />
              {v.manifest?.text && (
                <details open>
                  <summary>SKILL.md</summary>
                  <pre className="document">{v.manifest.text}</pre>
                </details>
              )}
              {may('skills:create') && !drafting && <button onClick={() => setDrafting(true)}>Edit files as a draft</button>}
              {drafting && (
                <DraftForm
                  skill={skill}
                  from={v.version_id}
                  files={v.files.filter((f) => !f.binary)}
                  onDone={async (version) => {
                    setDrafting(false);
                    if (version) setAt({ skill: skill.id, version });
                    await reread();
                  }}
                />
              )}
              {may('skills:delete') && (
                <p>
                  <DeleteButton
                    what={skill.title || skill.name}
                    warning="Agents and runbooks using it lose it."
                    onDelete={async () => {
                      await api('DELETE', `/v1/skills/${skill.id}`);
                      say(`The skill ${skill.name} was deleted.`);
                      setAt({ skill: 0, version: 0 });
                      await reread();
                    }}
                  />
                </p>
              )}
            </section>
          )}
        </div>
      )}
    </Screen>
  );
}

function ImportForm({ onDone }: { onDone: () => void }) {
  const [progress, setProgress] = useState<number | null>(null);
  const [results, setResults] = useState<Imported[]>();
  const [problems, setProblems] = useState<Problems>();
  const send = async (files: FileList | null) => {
    if (!files?.length) return;
    const form = new FormData();
    for (const f of files) form.append('file', f);
    setProblems(undefined);
    setResults(undefined);
    setProgress(0);
    try {
      const r = await uploadForm<{ results: Imported[] }>('/v1/skills', form, setProgress);
      setResults(r.results);
      onDone();
    } catch (err) {
      setProblems(problemsOf(err, ['file']));
    } finally {
      setProgress(null);
    }
  };
  return (
    <div className="panel" aria-label="Import skills" role="group">
      <label className="field upload">
        <span>Import skill packages (up to 50 at once)</span>
        <input type="file" multiple accept=".zip,.skill,application/zip" onChange={(e) => void send(e.target.files)} />
        {problems?.fields.file && (
          <span className="problem" role="alert" data-field="file">
            {problems.fields.file}
          </span>
        )}
      </label>
      {progress !== null && <progress aria-label="Sending the packages" max={1} value={progress} />}
      <FormProblem problems={problems} />
      {results && (
        <ul aria-label="What each package became">
          {results.map((r) => (
            <li key={r.file} className={r.status === 'refused' ? 'problem' : 'ok'}>
              {r.file}: {r.status}
              {r.reason ? ` (${r.reason})` : ''}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function SkillForm({ skill, versions, onDone }: { skill: Skill; versions: Version[]; onDone: () => void }) {
  const may = useCan();
  const { say } = useConsole();
  const f = useForm({ title: skill.title, description: skill.description, status: skill.status, version_id: skill.active_version_id });
  return (
    <form
      noValidate
      className="panel"
      aria-label={`Edit ${skill.name}`}
      onSubmit={(e) => {
        e.preventDefault();
        void f.run(['title', 'description', 'status', 'version_id'], async () => {
          await put(`/v1/skills/${skill.id}`, f.v);
          say(`The skill ${skill.name} was saved.`);
          onDone();
        });
      }}
    >
      <h2>{skill.title || skill.name}</h2>
      <p className="hint">
        {skill.name}
        {skill.agent_created ? ', written by an agent' : ''}. Changed {when(skill.updated_at)}
        {skill.updated_by_name ? ` by ${skill.updated_by_name}` : ''}.
      </p>
      <fieldset className="plain" disabled={!may('skills:edit')}>
        <TextInput label="Title" name="title" value={f.v.title} onChange={f.set('title')} problems={f.problems} maxLength={255} />
        <TextInput label="Description" name="description" multiline value={f.v.description} onChange={f.set('description')} problems={f.problems} maxLength={1024} />
        <SelectInput label="Status" name="status" value={f.v.status} onChange={f.set('status')} options={[{ value: 'active', label: 'Active' }, { value: 'disabled', label: 'Disabled' }]} problems={f.problems} />
        <SelectInput
          label="Live version"
          name="version_id"
          value={f.v.version_id}
          onChange={f.set('version_id')}
          numeric
          options={versions.map((x) => ({ value: x.id, label: `Version ${x.number} (${x.source})` }))}
          problems={f.problems}
          hint="Choosing an earlier version rolls the skill back to it."
        />
      </fieldset>
      {may('skills:edit') && <Actions busy={f.busy} label="Save" problems={f.problems} />}
    </form>
  );
}

function DraftForm({ skill, from, files, onDone }: { skill: Skill; from: number; files: File[]; onDone: (version?: number) => void }) {
  const { say } = useConsole();
  const [path, setPath] = useState(files[0]?.path ?? '');
  const [texts, setTexts] = useState<Record<string, string>>({});
  const [problems, setProblems] = useState<Problems>();
  const file = files.find((f) => f.path === path);
  const loaded = useQuery({ queryKey: ['skill-file', file?.id], queryFn: () => get<File>(`/v1/skill-files/${file!.id}`), enabled: !!file });
  const text = texts[path] ?? loaded.data?.text ?? '';
  return (
    <form
      noValidate
      className="panel"
      aria-label={`Draft of ${skill.name}`}
      onSubmit={(e) => {
        e.preventDefault();
        setProblems(undefined);
        const edits = Object.entries(texts).map(([p, t]) => ({ path: p, text: t }));
        post<{ version: Version; changed: string[] }>(`/v1/skills/${skill.id}/versions`, { from, edits }).then(
          (r) => {
            say(`Draft version ${r.version.number} of ${skill.name} was kept: ${r.changed.join(', ')} changed.`);
            onDone(r.version.id);
          },
          (err) => setProblems(problemsOf(err, ['edits'])),
        );
      }}
    >
      <h3>Edit files as a new draft version</h3>
      <label className="field">
        <span>File</span>
        <select value={path} onChange={(e) => setPath(e.target.value)}>
          {files.map((f) => (
            <option key={f.id} value={f.path}>
              {f.path}
              {texts[f.path] !== undefined ? ' (edited)' : ''}
            </option>
          ))}
        </select>
      </label>
      <TextInput label="Text" name="text" multiline value={text} onChange={(t) => setTexts({ ...texts, [path]: String(t ?? '') })} />
      {problems?.fields.edits && (
        <p className="problem" role="alert" data-field="edits">
          {problems.fields.edits}
        </p>
      )}
      <FormProblem problems={problems} />
      <p className="form-actions">
        <button type="submit" className="primary">
          Keep as a draft
        </button>
        <button type="button" onClick={() => onDone()}>
          Cancel
        </button>
      </p>
    </form>
  );
}

// Downloads go with the bearer header, so a plain link cannot fetch them.
function DownloadButton({ file }: { file: File }) {
  const [problem, setProblem] = useState('');
  return (
    <>
      <button
        className="link"
        onClick={() =>
          void download(`/v1/skill-files/${file.id}/download`, file.path.split('/').pop() ?? 'file').catch((err) =>
            setProblem(err instanceof Error ? err.message : String(err)),
          )
        }
      >
        Download
      </button>
      {problem && <span className="problem">{problem}</span>}
    </>
  );
}
