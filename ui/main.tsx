// The interface's entry point. Until the application's screens are in place it
// shows the product's name and whether it runs inside the desktop host.
import { render } from "preact";
import product from "../product.json";
import { inShell } from "./bridge";

function Placeholder() {
  return (
    <main
      aria-label={product.name}
      style={{
        height: "100%",
        display: "flex",
        flexDirection: "column",
        alignItems: "center",
        justifyContent: "center",
        gap: "8px",
        fontFamily: "system-ui, sans-serif",
        background: "#f6f7fb",
        color: "#1c2233",
      }}
    >
      <h1 style={{ margin: 0, fontSize: "28px", fontWeight: 600 }}>{product.name}</h1>
      <p style={{ margin: 0, fontSize: "13px", color: "#6b7285" }}>
        {`Version ${product.version}${inShell() ? "" : " · not in the desktop app"}`}
      </p>
    </main>
  );
}

const root = document.getElementById("root");
if (root) render(<Placeholder />, root);
