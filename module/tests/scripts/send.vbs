' A writer for the waiting readers: puts <count> messages "wait message
' NNN" (numbered from 001) and then <ends> messages "end".
' Arguments: queue name, queue folder, count, ends. Exit code 1 on a failure.
Option Explicit
Dim w, i
Set w = CreateObject("Quill.ZovezoZurov.Writer")
w.SetQueue WScript.Arguments(0), WScript.Arguments(1), 65536, 256, True
On Error Resume Next
For i = 1 To CInt(WScript.Arguments(2))
  w.PutText "wait message " & Right("000" & i, 3)
  If Err.Number <> 0 Then
    WScript.Echo "put " & i & " failed: " & Hex(Err.Number) & " " & Err.Description
    WScript.Quit 1
  End If
Next
For i = 1 To CInt(WScript.Arguments(3))
  w.PutText "end"
Next
