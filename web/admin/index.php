<?php
// Landing page of the portal's administrator pages ("/admin/" redirects here).
header('Content-Type: text/html; charset=utf-8');
$h = fn($s) => htmlspecialchars((string)$s, ENT_QUOTES);
?>
<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>OSTREL Kivo administration</title>
  <link rel="icon" href="/images/icon.svg" type="image/svg+xml">
  <link rel="stylesheet" href="/css/portal.css">
  <script type="module" src="/js/admin.js"></script>
</head>
<body>
<header><h1>OSTREL Kivo administration</h1><a href="/logout">Log out</a></header>
<main>
  <section class="card" aria-labelledby="config-heading">
    <h2 id="config-heading">Configuration</h2>
    <p>The server re-reads its configuration file and the users file; a file with an error is
       reported here and the server keeps what it had.</p>
    <p><button id="reload" type="button">Re-read the configuration</button></p>
    <p id="reload-result" role="status" aria-live="polite"></p>
  </section>
  <section class="card" aria-labelledby="state-heading">
    <h2 id="state-heading">Server state</h2>
    <dl class="admin-state">
      <dt>Server</dt><dd><?= $h($_SERVER['SERVER_SOFTWARE'] ?? '') ?> on port <?= $h($_SERVER['SERVER_PORT'] ?? '') ?></dd>
      <dt>Administrator pages</dt><dd>PHP <?= $h(PHP_VERSION) ?></dd>
      <dt>Call side</dt><dd id="state-link" role="status">Connecting…</dd>
      <dt>Live calls</dt><dd id="state-calls">–</dd>
      <dt>Exchange messages</dt><dd id="state-ami">–</dd>
      <dt>Client requests</dt><dd id="state-actions">–</dd>
    </dl>
    <h3>Recent errors</h3>
    <ul id="state-errors" class="admin-log" aria-live="off"><li>None so far.</li></ul>
  </section>
</main>
</body>
</html>
