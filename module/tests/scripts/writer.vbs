' A writer client: puts <count> numbered text messages into a queue.
' Arguments: queue name, queue folder, count. Exit code 1 on a failure.
Option Explicit
Dim w, i
Set w = CreateObject("Quill.ZovezoZurov.Writer.1")
w.SetQueue WScript.Arguments(0), WScript.Arguments(1), 65536, 256, True
On Error Resume Next
For i = 1 To CInt(WScript.Arguments(2))
  w.PutText "script message " & i
  If Err.Number <> 0 Then
    WScript.Echo "put " & i & " failed: " & Hex(Err.Number) & " " & Err.Description
    WScript.Quit 1
  End If
Next
WScript.Echo "writer put " & WScript.Arguments(2) & " messages"
