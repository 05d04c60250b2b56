<?php
// Landing page of the portal's administrator pages ("/admin/" redirects here).
header('Content-Type: text/html; charset=utf-8');
?>
<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>OSTREL Kivo administration</title><link rel="stylesheet" href="/css/portal.css"></head>
<body>
<header><h1>OSTREL Kivo administration</h1><a href="/logout">Log out</a></header>
<main class="card">
  <p>PHP <?= htmlspecialchars(PHP_VERSION) ?> runs the administrator pages from this folder.</p>
  <p><a href="/reload">Re-read the configuration</a></p>
</main>
</body>
</html>
