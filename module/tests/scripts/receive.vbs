' A waiting reader: receives messages with ReceiveText, printing each, until
' the message "end"; no polling. Exit code 1 when 30 seconds pass without a
' message or a call fails.
' Arguments: queue name, queue folder.
Option Explicit
Dim r, text
Set r = CreateObject("Quill.ZovezoZurov.Reader")
r.SetQueue WScript.Arguments(0), WScript.Arguments(1), 65536, 256, True
On Error Resume Next
Do
  text = r.ReceiveText(30000)
  If Err.Number <> 0 Then
    WScript.Echo "ReceiveText failed: " & Hex(Err.Number) & " " & Err.Description
    WScript.Quit 1
  End If
  If Len(text) = 0 Then
    WScript.Echo "no message for 30 seconds"
    WScript.Quit 1
  End If
  If text = "end" Then Exit Do
  WScript.Echo text
Loop
