// One version of an app, as GET /v1/artifacts/{id}/versions lists it: the
// chat page's preview and the console's apps area show the same list.
export interface AppVersion {
  number: number;
  note: string;
  created_at: string;
  latest: boolean;
  in_use: boolean;
  published_at?: string;
  published_by?: string;
  words?: string;
  cannot?: string;
}
