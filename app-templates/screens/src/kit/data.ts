import { useCallback, useEffect, useState } from "react";
import { api } from "../api";

// The rows at an address, read again with `reload` after a change.
export function useList<T>(path: string) {
  const [rows, setRows] = useState<T[]>([]);
  const [problem, setProblem] = useState("");
  const reload = useCallback(() => {
    api.get<T[] | null>(path).then((r) => { setRows(r ?? []); setProblem(""); }, (e: Error) => setProblem(e.message));
  }, [path]);
  useEffect(reload, [reload]);
  return { rows, problem, reload };
}

// One record at an address.
export function useRecord<T>(path: string | null) {
  const [record, setRecord] = useState<T | null>(null);
  useEffect(() => {
    if (path) api.get<T>(path).then(setRecord, () => setRecord(null));
  }, [path]);
  return record;
}
