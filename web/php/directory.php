<?php
// Sample data source of the desk phones' directory page (xml/<language>/<brand>/directory.xml):
// prints one JSON object whose names the page template uses. A real installation reads its
// phone book here; the portal has already added the phone user's identity to the query.
header('Content-Type: application/json');
$me = $_GET['exten'] ?? '';
$entries = [];
foreach (['201' => 'Alice', '202' => 'Bob', '203' => 'Carol'] as $number => $name) {
    if ((string)$number !== $me) $entries[] = ['name' => $name, 'number' => (string)$number];
}
echo json_encode(['entries' => $entries]);
