// A waiting reader in JScript: WaitForMessage, then ReceiveText, printing
// each message until "end". Exit code 1 when 30 seconds pass without one.
// Arguments: queue name, queue folder.
var r = new ActiveXObject("Quill.ZovezoZurov.Reader");
r.SetQueue(WScript.Arguments(0), WScript.Arguments(1), 65536, 256, true);
for (;;) {
  if (!r.WaitForMessage(30000)) {
    WScript.Echo("no message for 30 seconds");
    WScript.Quit(1);
  }
  // Another reader may have taken it: then wait again.
  var text = r.ReceiveText(0);
  if (text == "end") break;
  if (text != "") WScript.Echo(text);
}
