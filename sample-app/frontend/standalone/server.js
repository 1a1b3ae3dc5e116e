// The clinic's web screens: a standalone Node server without dependencies.
// It listens on PORT and HOSTNAME as the hub sets them, behind the hub's front
// door, and reaches the API backend through the front door's "/api" route
// from the browser (NEXT_PUBLIC_API_URL).
"use strict";

const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");

const DEFAULT_PORT = 3000;
const COOKIE_NAME = "zorvin-auth";
const SESSION_PREFIX = "base64-";
// The largest encoded piece of the session cookie; a longer session is kept
// in numbered pieces ("zorvin-auth.0", "zorvin-auth.1", ...).
const COOKIE_PIECE = 3180;
const COOKIE_MAX_AGE = 34560000;
const BRAND_DIR = path.join(__dirname, "public", "brands");
const API_URL = process.env.NEXT_PUBLIC_API_URL || "/api";

const JOBS = {
  doctor: "طبيب",
  secretary: "سكرتير",
  nurse: "تمريض",
  accountant: "محاسبة",
  technician: "فني",
};

function escapeHTML(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// A script value inside a page: JSON with the characters that could end the
// script element escaped.
function scriptJSON(value) {
  return JSON.stringify(value).replace(/[<>&\u2028\u2029]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, "0")}`);
}

function parseCookies(header) {
  const cookies = new Map();
  for (const part of (header || "").split(";")) {
    const eq = part.indexOf("=");
    if (eq < 0) continue;
    const name = part.slice(0, eq).trim();
    if (!cookies.has(name)) cookies.set(name, part.slice(eq + 1).trim());
  }
  return cookies;
}

function decodePiece(value) {
  try {
    return decodeURIComponent(value);
  } catch {
    return null;
  }
}

// The session the desk page or the sign-in page stored in the cookie: one
// cookie, or numbered pieces from 0 on, each URI-encoded, together
// "base64-" followed by the session's JSON in URL-safe Base64.
function sessionFromCookies(header) {
  const cookies = parseCookies(header);
  let value = cookies.has(COOKIE_NAME) ? decodePiece(cookies.get(COOKIE_NAME)) : null;
  if (value === null) {
    const pieces = [];
    for (let i = 0; cookies.has(`${COOKIE_NAME}.${i}`); i++) {
      const piece = decodePiece(cookies.get(`${COOKIE_NAME}.${i}`));
      if (piece === null) return null;
      pieces.push(piece);
    }
    if (pieces.length === 0) return null;
    value = pieces.join("");
  }
  if (!value.startsWith(SESSION_PREFIX)) return null;
  try {
    const session = JSON.parse(Buffer.from(value.slice(SESSION_PREFIX.length), "base64url").toString("utf8"));
    if (session === null || typeof session !== "object" || typeof session.access_token !== "string") return null;
    return session;
  } catch {
    return null;
  }
}

const STYLE = `
  body { margin: 0; font-family: Tajawal, "Noto Sans Arabic", sans-serif; background: #f3f6f7; color: #12303a; }
  main { max-width: 720px; margin: 48px auto; padding: 32px; background: #fff; border-radius: 16px;
         box-shadow: 0 8px 30px rgba(18, 48, 58, 0.08); }
  h1 { margin-top: 0; font-size: 1.6rem; }
  label { display: block; margin: 16px 0 6px; font-weight: 700; }
  input { width: 100%; box-sizing: border-box; padding: 10px 12px; font-size: 1rem; border: 1px solid #c7d3d7; border-radius: 8px; }
  button, .button { margin-top: 20px; padding: 10px 22px; font-size: 1rem; font-weight: 700; color: #fff;
           background: #0f766e; border: 0; border-radius: 8px; cursor: pointer; text-decoration: none; display: inline-block; }
  .error { color: #b42318; min-height: 1.4em; margin-top: 12px; }
  .muted { color: #5b7079; }
  .facts { display: grid; grid-template-columns: max-content 1fr; gap: 8px 16px; }
`;

function page(title, body, script = "", bodyAttributes = "") {
  return `<!doctype html>
<html lang="ar" dir="rtl">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>${escapeHTML(title)}</title>
<style>${STYLE}</style>
</head>
<body${bodyAttributes}>
<main>
${body}
</main>
${script ? `<script>${script}</script>` : ""}
</body>
</html>
`;
}

// The sign-in page's script: signs in through the front door and keeps the
// session in the same cookie the desk page writes.
const LOGIN_SCRIPT = `
const NAME = ${scriptJSON(COOKIE_NAME)}, PIECE = ${COOKIE_PIECE}, MAX_AGE = ${COOKIE_MAX_AGE};
function base64url(text) {
  const bytes = new TextEncoder().encode(text);
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\\+/g, "-").replace(/\\//g, "_").replace(/=+$/, "");
}
function writeSession(session) {
  for (const part of document.cookie.split(";")) {
    const name = part.split("=")[0].trim();
    if (name === NAME || name.startsWith(NAME + ".")) document.cookie = name + "=; path=/; max-age=0";
  }
  const encoded = encodeURIComponent("base64-" + base64url(JSON.stringify(session)));
  const tail = "; path=/; max-age=" + MAX_AGE + "; samesite=lax";
  if (encoded.length <= PIECE) { document.cookie = NAME + "=" + encoded + tail; return; }
  for (let i = 0, at = 0; at < encoded.length; i++) {
    let end = Math.min(at + PIECE, encoded.length);
    const escape = encoded.lastIndexOf("%", end - 1);
    if (escape > end - 3 && escape >= at) end = escape;
    document.cookie = NAME + "." + i + "=" + encoded.slice(at, end) + tail;
    at = end;
  }
}
document.getElementById("login").addEventListener("submit", async (event) => {
  event.preventDefault();
  const error = document.getElementById("error");
  const button = event.target.querySelector("button");
  button.disabled = true;
  error.textContent = "";
  try {
    const config = await fetch("/auth/v1/hub-config", { cache: "no-store" });
    const anon = config.ok ? ((await config.json()).anon_key || "") : "";
    const answer = await fetch("/auth/v1/token?grant_type=password", {
      method: "POST",
      headers: { "Content-Type": "application/json", apikey: anon, Authorization: "Bearer " + anon },
      body: JSON.stringify({ email: event.target.email.value.trim(), password: event.target.password.value }),
    });
    const session = await answer.json().catch(() => ({}));
    if (!answer.ok || !session.access_token) {
      error.textContent = session.msg || session.error_description || "تعذّر تسجيل الدخول.";
      return;
    }
    writeSession(session);
    location.href = "/dashboard";
  } catch {
    error.textContent = "تعذّر تسجيل الدخول.";
  } finally {
    button.disabled = false;
  }
});
`;

function loginPage() {
  return page(
    "تسجيل الدخول · Zorvin",
    `<h1>تسجيل الدخول إلى العيادة</h1>
<form id="login">
  <label for="email">البريد الإلكتروني</label>
  <input id="email" name="email" type="text" dir="ltr" autocomplete="username" required>
  <label for="password">كلمة المرور</label>
  <input id="password" name="password" type="password" autocomplete="current-password" required>
  <button type="submit">دخول</button>
  <p id="error" class="error" role="alert"></p>
</form>`,
    LOGIN_SCRIPT,
  );
}

// The dashboard's script: what the page shows about the clinic comes from
// the backend, which checks the token; the cookie alone only names the user.
const DASHBOARD_SCRIPT = `
const API = ${scriptJSON(API_URL)}, JOBS = ${scriptJSON(JOBS)};
const token = document.body.dataset.token;
fetch(API + "/auth/bootstrap", { headers: { Authorization: "Bearer " + token }, cache: "no-store" })
  .then((answer) => {
    if (answer.status === 401) { location.href = "/login"; return null; }
    return answer.ok ? answer.json() : null;
  })
  .then((info) => {
    if (!info) return;
    const staff = info.staff_me;
    const admin = !staff || staff.is_managing_doctor;
    document.getElementById("clinic").textContent = (info.clinic && info.clinic.name) || "—";
    document.getElementById("job").textContent = admin ? "الطبيب المسؤول" : (JOBS[staff.role] || "—");
  })
  .catch(() => {});
`;

function dashboardPage(session, section) {
  const user = session.user && typeof session.user === "object" ? session.user : {};
  const who = typeof user.email === "string" && user.email ? user.email : "حساب";
  return page(
    `${section} · Zorvin`,
    `<h1>${escapeHTML(section)}</h1>
<div class="facts">
  <span class="muted">مسجّل الدخول</span><span><bdi id="user" dir="ltr">${escapeHTML(who)}</bdi></span>
  <span class="muted">العيادة</span><span id="clinic">…</span>
  <span class="muted">الصفة</span><span id="job">…</span>
</div>
<a class="button" href="/login">تسجيل الدخول بحساب آخر</a>`,
    DASHBOARD_SCRIPT,
    ` data-token="${escapeHTML(session.access_token)}"`,
  );
}

function notFoundPage() {
  return page("الصفحة غير موجودة · Zorvin", `<h1>الصفحة غير موجودة</h1><p class="muted">لم نجد هذه الصفحة في العيادة.</p><a class="button" href="/dashboard">الرجوع إلى العيادة</a>`);
}

function dashboardSection(pathname) {
  if (pathname.endsWith("/my-clinic")) return "عيادتي";
  if (pathname.endsWith("/settings")) return "إعدادات العيادة";
  return "لوحة العيادة";
}

function send(res, req, status, type, body, headers = {}) {
  const payload = Buffer.isBuffer(body) ? body : Buffer.from(body, "utf8");
  res.writeHead(status, {
    "Content-Type": type,
    "Content-Length": payload.length,
    "X-Content-Type-Options": "nosniff",
    ...headers,
  });
  res.end(req.method === "HEAD" ? undefined : payload);
}

const HTML = "text/html; charset=utf-8";
const PAGE_HEADERS = { "Cache-Control": "no-store", "Referrer-Policy": "same-origin" };

function handle(req, res) {
  let pathname;
  try {
    pathname = decodeURIComponent(new URL(req.url, "http://localhost").pathname);
  } catch {
    pathname = "";
  }
  if (req.method !== "GET" && req.method !== "HEAD") {
    send(res, req, 405, "text/plain; charset=utf-8", "method not allowed\n", { Allow: "GET, HEAD" });
    return;
  }
  if (pathname === "/login") {
    send(res, req, 200, HTML, loginPage(), PAGE_HEADERS);
    return;
  }
  if (pathname === "/dashboard" || pathname.startsWith("/dashboard/")) {
    const session = sessionFromCookies(req.headers.cookie);
    if (!session) {
      res.writeHead(302, { Location: "/login", "Cache-Control": "no-store" });
      res.end();
      return;
    }
    send(res, req, 200, HTML, dashboardPage(session, dashboardSection(pathname)), PAGE_HEADERS);
    return;
  }
  if (pathname === "/brands/korel-mark.jpg") {
    fs.readFile(path.join(BRAND_DIR, "korel-mark.jpg"), (error, data) => {
      if (error) send(res, req, 404, HTML, notFoundPage());
      else send(res, req, 200, "image/jpeg", data, { "Cache-Control": "public, max-age=86400" });
    });
    return;
  }
  send(res, req, 404, HTML, notFoundPage(), PAGE_HEADERS);
}

const port = Number.parseInt(process.env.PORT || "", 10) || DEFAULT_PORT;
const hostname = process.env.HOSTNAME || "0.0.0.0";
const server = http.createServer(handle);
server.listen(port, hostname, () => {
  console.log(`clinic screens listening on http://${hostname}:${port}`);
});
for (const signal of ["SIGINT", "SIGTERM"]) {
  process.on(signal, () => {
    server.close();
    process.exit(0);
  });
}
