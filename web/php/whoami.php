<?php
// Sample user page: shows who the portal says the caller is, after checking that the call
// really comes from the portal. The portal hands the user's identity in the query string and
// two digests over "<extension><script name>", keyed with the MD5 of a key text holding the
// time. Set the three constants to the values of PhpMd5Key, PhpMd5KeyTimeAt and PhpHashKey in
// the portal's configuration.
const MD5_KEY = 'change-me!';   // PhpMd5Key: ten characters
const MD5_KEY_TIME_AT = 4;      // PhpMd5KeyTimeAt
const HASH_KEY = 'chg';         // PhpHashKey: three characters
const MAX_SKEW = 30;            // seconds between the portal's clock and the check

function portal_call_is_genuine(string $exten, string $script): bool {
    $md5 = $_SERVER['HTTP_CONTENT_MD5'] ?? '';
    $hash = $_SERVER['HTTP_CONTENT_HASH'] ?? '';
    $now = time();
    for ($t = $now - MAX_SKEW; $t <= $now + MAX_SKEW; $t++) {
        $key1 = substr(MD5_KEY, 0, MD5_KEY_TIME_AT) . $t . substr(MD5_KEY, MD5_KEY_TIME_AT);
        $key2 = HASH_KEY . $t;
        if (hash_equals(hash_hmac('sha512', $exten . $script, md5($key1, true)), $md5) &&
            hash_equals(hash_hmac('sha512', $exten . $script, md5($key2, true)), $hash)) {
            return true;
        }
    }
    return false;
}

$exten = $_GET['exten'] ?? '';
if (!portal_call_is_genuine($exten, basename($_SERVER['SCRIPT_FILENAME']))) {
    header('Status: 403 Forbidden');
    header('Content-Type: text/plain; charset=utf-8');
    echo "Not called by the portal\n";
    exit;
}
header('Content-Type: text/html; charset=utf-8');
$h = fn($s) => htmlspecialchars($s ?? '', ENT_QUOTES);
?>
<!DOCTYPE html>
<html lang="<?= $h($_GET['language'] ?? 'en') ?>">
<head><meta charset="utf-8"><title>My details</title><link rel="stylesheet" href="/css/portal.css"></head>
<body>
<main class="card">
  <h1><?= $h($_GET['name']) ?></h1>
  <dl>
    <dt>Extension</dt><dd><?= $h($exten) ?></dd>
    <dt>Context</dt><dd><?= $h($_GET['context']) ?></dd>
    <dt>Mobile</dt><dd><?= $h($_GET['mobile']) ?></dd>
  </dl>
</main>
</body>
</html>
