// The queue's state and the byte-array receive, late-bound from JScript,
// which cannot hold the VT_I8 of GetState2: the state properties after
// Refresh (the overflow file size as a number) and the waiting receive.
// Output compared with state_js.expected.
// Arguments: queue name, queue folder.
var name = WScript.Arguments(0);
var folder = WScript.Arguments(1);
var w = new ActiveXObject("Quill.ZovezoZurov.Writer");
var r = new ActiveXObject("Quill.ZovezoZurov.Reader");
var q = new ActiveXObject("Quill.ZovezoZurov.Queue");
q.SetQueue2(name, folder, 4096, 256, 0, "", "", "", true);
w.SetQueue(name, folder, 4096, 256, true);
r.SetQueue(name, folder, 4096, 256, true);
// Enough to fill the primary queue and spill into the secondary one.
for (var i = 0; i < 40; ++i) w.PutText("message " + (100 + i) + " " + new Array(80).join("y"));
q.Refresh();
WScript.Echo("State: " + q.State);
WScript.Echo("MessageCount: " + q.MessageCount);
WScript.Echo("SecondaryPercentFull above 0: " + (q.SecondaryPercentFull > 0));
WScript.Echo("PrimaryPercentFull above 0.9: " + (q.PrimaryPercentFull > 0.9));
WScript.Echo("OverflowFileSize type: " + typeof q.OverflowFileSize);
WScript.Echo("ErrorMessage: [" + q.ErrorMessage + "]");
WScript.Echo("first: " + r.ReceiveText(0).substring(0, 11));
r.DeleteAll();
WScript.Echo("waiting: " + r.WaitForMessage(0));
WScript.Echo("after the timeout: [" + r.ReceiveText(20) + "]");
try {
  r.WaitForMessage(-1);
  WScript.Echo("WaitForMessage(-1): no error");
} catch (e) {
  WScript.Echo("WaitForMessage(-1): " + (e.number >>> 0).toString(16) + " " + e.description);
}
q.Refresh();
WScript.Echo("MessageCount at the end: " + q.MessageCount);
q.Remove(true);
