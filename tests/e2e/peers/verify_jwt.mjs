// Verifies JSON Web Tokens with the jose library, as an outside check of
// tokens the server signs. Reads one JSON object a line on standard input,
// {"token", "alg", "key"}, where "key" is the HMAC secret or a PEM public
// key, and writes one line for each: {"ok": true, "header", "claims"} or
// {"ok": false, "error"}.
import { createInterface } from 'node:readline';
import { importSPKI, jwtVerify } from 'jose';

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  if (!line.trim()) continue;
  const { token, alg, key } = JSON.parse(line);
  try {
    const k = alg.startsWith('HS') ? new TextEncoder().encode(key) : await importSPKI(key, alg);
    const { payload, protectedHeader } = await jwtVerify(token, k, { algorithms: [alg], currentDate: new Date(0) });
    console.log(JSON.stringify({ ok: true, header: protectedHeader, claims: payload }));
  } catch (e) {
    console.log(JSON.stringify({ ok: false, error: String(e && e.message || e) }));
  }
}
