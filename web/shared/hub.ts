// The live channel: one WebSocket per page that authenticates with the
// access token, reconnects with back-off and a fresh token, and subscribes
// again to every topic. The hub never replays, so `onReconnect` listeners
// re-read what they show.
import { currentToken, refresh } from './api';

type Handler = (payload: Record<string, unknown>) => void;

export class Hub {
  private socket?: WebSocket;
  private kinds = new Map<string, Set<Handler>>();
  private topics = new Map<string, Set<Handler>>();
  private reconnects = new Set<() => void>();
  private delay = 500;
  private closed = false;
  private opened = false;

  constructor(private readonly source: string) {}

  start() {
    this.closed = false;
    this.connect();
  }

  stop() {
    this.closed = true;
    this.socket?.close();
  }

  on(kind: string, h: Handler) {
    return add(this.kinds, kind, h);
  }
  onReconnect(f: () => void) {
    this.reconnects.add(f);
    return () => this.reconnects.delete(f);
  }
  subscribe(topic: string, h: Handler) {
    const off = add(this.topics, topic, h);
    if (this.topics.get(topic)!.size === 1) this.send({ type: 'subscribe', topic });
    return () => {
      off();
      if (!this.topics.get(topic)?.size) this.send({ type: 'unsubscribe', topic });
    };
  }

  private send(msg: Record<string, string>) {
    if (this.socket?.readyState === WebSocket.OPEN) this.socket.send(JSON.stringify(msg));
  }

  private connect() {
    const url = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/v1/ws`;
    const ws = new WebSocket(url);
    this.socket = ws;
    ws.onopen = () => ws.send(JSON.stringify({ type: 'authenticate', token: currentToken(), source: this.source }));
    ws.onmessage = (ev) => {
      const msg = JSON.parse(String(ev.data));
      if (msg.type === 'authenticated') {
        this.delay = 500;
        for (const topic of this.topics.keys()) this.send({ type: 'subscribe', topic });
        if (this.opened) for (const f of this.reconnects) f();
        this.opened = true;
      } else if (msg.type === 'notification') {
        const inner = msg.payload ?? {};
        for (const h of this.kinds.get(inner.type) ?? []) h(inner.payload ?? {});
      } else if (msg.type === 'topic') {
        for (const h of this.topics.get(msg.topic) ?? []) h(msg.payload ?? {});
      }
    };
    ws.onclose = (ev) => {
      if (this.closed || this.socket !== ws) return;
      const again = async () => {
        if (ev.code === 1008) await refresh().catch(() => false);
        if (!this.closed) this.connect();
      };
      setTimeout(() => void again(), this.delay);
      this.delay = Math.min(this.delay * 2, 15000);
    };
  }
}

function add(map: Map<string, Set<Handler>>, key: string, h: Handler) {
  if (!map.has(key)) map.set(key, new Set());
  map.get(key)!.add(h);
  return () => void map.get(key)?.delete(h);
}
