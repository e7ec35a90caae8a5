// The signed-in page: the conversation list beside the open conversation,
// kept current by the hub.
import { useInfiniteQuery, useQuery, useQueryClient } from '@tanstack/react-query';
import { createContext, useContext, useEffect, useMemo, useRef, useState } from 'react';
import { Link, NavLink, Route, Routes, useLocation, useNavigate } from 'react-router-dom';
import { can, currentToken, onToken, post, get, type Me, type Meta } from '../../shared/api';
import { Account, moveTo } from './Account';
import { AppsPage, AppView, PinnedApps, type PinnedApp } from './Apps';
import { desktop, invoke } from '../../shared/desktop';
import { Notices } from './Extras';
import { Icon } from '../../shared/icons';
import { Hub } from '../../shared/hub';
import { Computer } from './Computer';
import { Conversation } from './Conversation';
import { areasFor } from '../../shared/areas';
import type { Setup } from './FirstRun';

export interface ChatItem {
  id: string;
  title: string | null;
  working: boolean;
  unseen: boolean;
  last_message_at?: string;
  is_pinned: boolean;
  message_count: number;
}
interface ChatList {
  chats: ChatItem[];
  can_delete: boolean;
  apps: boolean; // this person may use apps here
  pinned_apps: PinnedApp[];
  next?: string; // where the next page starts, after a full one
}

// How many conversations the list reads at a time, as the person scrolls.
const PAGE = 50;

interface Ctx {
  me: Me;
  meta: Meta;
  setup: Setup;
  hub: Hub;
}
const ShellContext = createContext<Ctx | null>(null);
export const useShell = () => useContext(ShellContext)!;

export function Shell({ me, meta, setup }: { me: Me; meta: Meta; setup: Setup }) {
  const queries = useQueryClient();
  const hub = useMemo(() => new Hub('chat'), []);
  useEffect(() => {
    hub.start();
    const reread = () => {
      void queries.invalidateQueries({ queryKey: ['chats'] });
      void queries.invalidateQueries({ queryKey: ['chat'] });
    };
    // An app changed, went or is no longer given to this person: the Apps
    // page and the pins are read again.
    const apps = () => {
      void queries.invalidateQueries({ queryKey: ['apps'] });
      reread();
    };
    const offs = [hub.on('activity', reread), hub.on('title', reread), hub.on('turn', reread), hub.on('app', apps), hub.onReconnect(reread)];
    return () => {
      offs.forEach((off) => off());
      hub.stop();
    };
  }, [hub, queries]);
  const [open, setOpen] = useState(false);
  const location = useLocation();
  const openChat = location.pathname.match(/^\/c\/([^/]+)/)?.[1];
  const linked = useDesktopLink();
  const [computer, setComputer] = useState(false);
  const navigate = useNavigate();
  // The desktop program's notice was clicked: open its conversation, in
  // its own workspace.
  useEffect(() => {
    if (!desktop) return;
    return desktop.listen('notice://open', (e) => {
      const n = e.payload as { chat_uid?: string; workspace_id?: number };
      if (!n?.chat_uid) return;
      if (n.workspace_id && n.workspace_id !== me.workspace?.id) void moveTo(n.workspace_id, `/chat/c/${n.chat_uid}`);
      else navigate(`/c/${n.chat_uid}`);
    });
  }, [me, navigate]);
  return (
    <ShellContext.Provider value={{ me, meta, setup, hub }}>
      <div className={`shell ${open ? 'list-open' : ''}`}>
        <Sidebar onPick={() => setOpen(false)} />
        <main className="main">
          <header className="top">
            <button className="icon only-narrow" aria-label="Conversations" onClick={() => setOpen((o) => !o)}>
              <Icon name="menu" />
            </button>
            {linked !== undefined && (
              <button className={`link link-state ${linked ? 'up' : 'down'}`} onClick={() => setComputer((c) => !c)}
                aria-expanded={computer} title="This computer: its folder, phones and updates">
                {linked ? 'This computer is linked' : 'This computer is not linked'}
              </button>
            )}
            {openChat && <OpenTitle id={openChat} />}
            <span className="model" title="The assistant's model">
              {setup.gateway_model}
            </span>
          </header>
          {computer && <Computer workspace={me.workspace?.id} linked={linked} onClose={() => setComputer(false)} />}
          <Routes>
            {me.apps && <Route path="/apps" element={<AppsPage />} />}
            {me.apps && <Route path="/apps/:uid" element={<AppView />} />}
            <Route path="*" element={<ConversationRoute />} />
          </Routes>
          <Notices hub={hub} openChat={openChat} workspace={me.workspace?.id}
            onElsewhere={(ws, chat) => void moveTo(ws, `/chat/c/${chat}`)} />
        </main>
      </div>
    </ShellContext.Provider>
  );
}

// Inside the desktop program: link this computer so the agent's computer
// tools exist, answer each request for a new link token, and keep the
// remote-access service holding a live access token.
function useDesktopLink() {
  const [up, setUp] = useState<boolean>();
  useEffect(() => {
    if (!desktop) return;
    const link = async () => {
      try {
        const device = await invoke<string>('link_device');
        const issued = await post<{ token: string }>('/v1/link/token', { device_id: device });
        await invoke('link_start', { token: issued.token });
      } catch {
        setTimeout(() => void link(), 3000); // the gateway has not started yet
      }
    };
    const credential = (token: string) => void invoke('remote_credential', { token }).catch(() => undefined);
    void link();
    credential(currentToken());
    void invoke<boolean>('link_up').then(setUp, () => setUp(false));
    const offs = [
      desktop.listen('link://state', (e) => setUp(!!e.payload)),
      desktop.listen('link://needs-token', () => void link()),
      desktop.listen('remote', (e) => {
        if ((e.payload as { kind?: string })?.kind === 'needs_token') credential(currentToken());
      }),
      onToken(credential),
    ];
    return () => offs.forEach((off) => void off());
  }, []);
  return up;
}

// One element for "/" and "/c/<id>": the conversation a new chat's first
// answer creates changes the address without leaving the page's stream.
function ConversationRoute() {
  const { pathname } = useLocation();
  const chatId = pathname.match(/^\/c\/([^/]+)\/?$/)?.[1];
  if (!chatId && pathname !== '/' && pathname !== '') return <p className="empty">There is no such page.</p>;
  const usingApp = new URLSearchParams(useLocation().search).get('app') ?? undefined;
  return <Conversation chatId={chatId} usingApp={chatId ? undefined : usingApp} />;
}

// The open conversation's title, read by its id: it may be further down
// the list than has been read, or in no list at all.
function OpenTitle({ id }: { id: string }) {
  const chat = useQuery({ queryKey: ['chat', id], queryFn: () => get<ChatItem>(`/v1/chat/chats/${id}`) });
  if (!chat.data) return null;
  return <h1 className="chat-title">{chat.data.title ?? 'New chat'}</h1>;
}

function Sidebar({ onPick }: { onPick: () => void }) {
  const { me, meta } = useShell();
  const [q, setQ] = useState('');
  const words = q.split(/\s+/).filter((w) => w.length >= 3);
  const search = words.length ? q : '';
  const list = useInfiniteQuery({
    queryKey: ['chats', search],
    queryFn: ({ pageParam }) =>
      get<ChatList>(
        `/v1/chat/chats?limit=${PAGE}${search ? `&q=${encodeURIComponent(search)}` : ''}${pageParam ? `&after=${encodeURIComponent(pageParam)}` : ''}`,
      ),
    initialPageParam: '',
    getNextPageParam: (last) => last.next,
  });
  const first = list.data?.pages[0];
  // A conversation that moved between two pages' reads is shown once.
  const chats = useMemo(() => {
    const seen = new Set<string>();
    return (list.data?.pages ?? []).flatMap((p) => p.chats).filter((c) => !seen.has(c.id) && !!seen.add(c.id));
  }, [list.data]);
  // The next page is read once the end of the list comes into view.
  const end = useRef<HTMLLIElement>(null);
  const { hasNextPage, isFetchingNextPage, fetchNextPage } = list;
  useEffect(() => {
    const el = end.current;
    if (!el || !hasNextPage) return;
    const seen = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting) && !isFetchingNextPage) void fetchNextPage();
    });
    seen.observe(el);
    return () => seen.disconnect();
  }, [hasNextPage, isFetchingNextPage, fetchNextPage, chats.length]);
  return (
    <nav className="sidebar" aria-label="Conversations">
      <Link to="/" className="new" onClick={onPick}>
        + New chat
      </Link>
      <input
        type="search"
        className="search"
        placeholder="Search conversations"
        aria-label="Search conversations"
        value={q}
        onChange={(e) => setQ(e.target.value)}
      />
      {q.trim() && !words.length && <p className="hint">Type at least three letters.</p>}
      {me.apps && (first?.apps || can(me, 'apps:build')) && (
        <>
          <NavLink to="/apps" className="apps-link" onClick={onPick} end>Apps</NavLink>
          <PinnedApps pins={first?.pinned_apps ?? []} />
        </>
      )}
      <ul className="chats">
        {chats.map((c) => (
          <ChatRow key={c.id} chat={c} canDelete={!!first?.can_delete} onPick={onPick} />
        ))}
        {hasNextPage && (
          <li ref={end} className="hint more">
            {isFetchingNextPage ? 'Loading more…' : 'More conversations'}
          </li>
        )}
      </ul>
      {list.isError && !isFetchingNextPage && (
        <p className="problem" role="alert">
          The conversations could not be read. <button className="link" onClick={() => void list.refetch()}>Try again</button>
        </p>
      )}
      {first && chats.length === 0 && <p className="hint">{search ? 'Nothing matches.' : 'No conversations yet.'}</p>}
      <ConsoleLink />
      <Account me={me} meta={meta} />
    </nav>
  );
}

function ChatRow({ chat, canDelete, onPick }: { chat: ChatItem; canDelete: boolean; onPick: () => void }) {
  const queries = useQueryClient();
  const navigate = useNavigate();
  const chatId = useLocation().pathname.match(/^\/c\/([^/]+)/)?.[1];
  const [renaming, setRenaming] = useState(false);
  const [title, setTitle] = useState(chat.title ?? '');
  const reread = () =>
    Promise.all([queries.invalidateQueries({ queryKey: ['chats'] }), queries.invalidateQueries({ queryKey: ['chat', chat.id] })]);
  const rename = async (e: React.FormEvent) => {
    e.preventDefault();
    await post(`/v1/chat/chats/update/${chat.id}`, { title });
    setRenaming(false);
    await reread();
  };
  const remove = async () => {
    if (!window.confirm(`Delete “${chat.title ?? 'New chat'}”? This cannot be undone.`)) return;
    await post(`/v1/chat/chats/delete/${chat.id}`);
    if (chatId === chat.id) navigate('/');
    await reread();
  };
  if (renaming) {
    return (
      <li>
        <form onSubmit={rename} className="rename">
          <input value={title} onChange={(e) => setTitle(e.target.value)} aria-label="New title" autoFocus
            onKeyDown={(e) => e.key === 'Escape' && setRenaming(false)} />
        </form>
      </li>
    );
  }
  return (
    <li className="chat-row" data-chat={chat.id}>
      <NavLink to={`/c/${chat.id}`} onClick={onPick}>
        {chat.working && <span className="working" aria-label="answering" />}
        <span className="title">{chat.title ?? 'New chat'}</span>
        {chat.unseen && <span className="unseen" aria-label="unread" />}
      </NavLink>
      <span className="row-actions">
        <button className="icon" aria-label={`Rename ${chat.title ?? 'New chat'}`} onClick={() => setRenaming(true)}>
          <Icon name="edit" />
        </button>
        {canDelete && (
          <button className="icon" aria-label={`Delete ${chat.title ?? 'New chat'}`} onClick={() => void remove()}>
            <Icon name="trash" />
          </button>
        )}
      </span>
    </li>
  );
}

export { can };

// The console is offered only to people who would find an area there.
function ConsoleLink() {
  const { me, meta } = useShell();
  if (areasFor(me, meta).length === 0) return null;
  return (
    <a className="console-link" href="/">
      Console
    </a>
  );
}

