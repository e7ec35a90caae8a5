import { useState } from "react";
import { AppFrame, Page } from "./kit";
import { pages } from "./pages";
import app from "./app.json";

// Everything on screen hangs from here: the frame with its menu, and the
// page that is open.
export default function Root() {
  const [open, setOpen] = useState(pages[0]?.key ?? "");
  const page = pages.find((p) => p.key === open);
  return (
    <AppFrame name={app.name} menu={pages.map(({ key, label, icon }) => ({ key, label, icon }))} open={open} onOpen={setOpen}>
      {page ? <page.Screen /> : <Page title={app.name}>Nothing is here yet.</Page>}
    </AppFrame>
  );
}
