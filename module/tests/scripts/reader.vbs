' A reader client: reads and deletes <count> messages, oldest first,
' printing each, and waits up to 60 seconds for them to arrive (Wine's
' VBScript has no WScript.Sleep, so it polls).
' Arguments: queue name, queue folder, count. Exit code 1 on a failure.
Option Explicit
Dim r, text, got, count, started, elapsed
Set r = CreateObject("Quill.ZovezoZurov.Reader")
r.SetQueue WScript.Arguments(0), WScript.Arguments(1), 65536, 256, True
count = CInt(WScript.Arguments(2))
got = 0
started = Timer
On Error Resume Next
Do While got < count
  text = r.GetText
  If Err.Number <> 0 Then
    WScript.Echo "GetText failed: " & Hex(Err.Number) & " " & Err.Description
    WScript.Quit 1
  End If
  If Len(text) > 0 Then
    WScript.Echo text
    r.Delete
    got = got + 1
  Else
    elapsed = Timer - started
    If elapsed < 0 Then elapsed = elapsed + 86400
    If elapsed > 60 Then
      WScript.Echo "reader gave up after " & got & " messages"
      WScript.Quit 1
    End If
  End If
Loop
