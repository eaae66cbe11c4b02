' The queue's state and the waiting receive, late-bound from VBScript: the
' state properties after Refresh, the reader's WaitForMessage, ReceiveText
' and ReceiveBytes, and their refusals. (Wine's script engines pass a byte
' array on but cannot index it.) Output compared with state.expected.
' Arguments: queue name, queue folder.
Option Explicit
Dim name, folder, w, r, q, text, available

name = WScript.Arguments(0)
folder = WScript.Arguments(1)

Sub Report(label)
  If Err.Number <> 0 Then
    WScript.Echo label & ": " & Hex(Err.Number) & " " & Err.Source & " " & Err.Description
  Else
    WScript.Echo label & ": ok"
  End If
  Err.Clear
End Sub

Set w = CreateObject("Quill.ZovezoZurov.Writer")
Set r = CreateObject("Quill.ZovezoZurov.Reader")
Set q = CreateObject("Quill.ZovezoZurov.Queue")

On Error Resume Next
q.Refresh
Report "unbound Refresh"
text = q.MessageCount
Report "unbound MessageCount"
available = r.WaitForMessage(0)
Report "unbound WaitForMessage"

q.SetQueue name, folder, 4096, 256, True
w.SetQueue name, folder, 4096, 256, True
r.SetQueue name, folder, 4096, 256, True
Report "SetQueue"
WScript.Echo "first read without Refresh: " & q.MessageCount
w.PutText "one"
w.PutText "two"
w.PutText String(100, "x")
WScript.Echo "before Refresh: " & q.MessageCount
q.Refresh
Report "Refresh"
WScript.Echo "State: " & q.State
WScript.Echo "MessageCount: " & q.MessageCount
WScript.Echo "LastError: " & q.LastError
WScript.Echo "QueueError: " & q.QueueError
WScript.Echo "ErrorMessage: [" & q.ErrorMessage & "]"
WScript.Echo "PrimaryPercentFull above 0: " & (q.PrimaryPercentFull > 0)
WScript.Echo "SecondaryPercentFull: " & q.SecondaryPercentFull
WScript.Echo "OverflowPercentFull: " & q.OverflowPercentFull
WScript.Echo "OverflowFileSize: " & q.OverflowFileSize
WScript.Echo "Queue property of the writer: " & w.Queue.MessageCount

available = r.WaitForMessage(0)
Report "WaitForMessage"
WScript.Echo "available: " & available
text = r.ReceiveText(1000)
Report "ReceiveText"
WScript.Echo "text: " & text
text = r.ReceiveText(0)
WScript.Echo "text: " & text
text = r.ReceiveText(5)
WScript.Echo "text length: " & Len(text)
' The byte array (VT_ARRAY | VT_UI1) goes back into PutQMsg unchanged.
w.PutText "bytes"
text = r.ReceiveBytes(1000)
Report "ReceiveBytes"
WScript.Echo "VarType: " & VarType(text)
w.PutQMsg text
WScript.Echo "round trip: " & r.ReceiveText(0)
text = r.ReceiveBytes(10)
WScript.Echo "ReceiveBytes after the timeout is Empty: " & IsEmpty(text)
text = r.ReceiveText(0)
Report "ReceiveText of an empty queue"
WScript.Echo "text: [" & text & "]"
available = r.WaitForMessage(100)
WScript.Echo "available after 100 ms: " & available
available = r.WaitForMessage(-1)
Report "WaitForMessage(-1)"
text = r.ReceiveText(-5)
Report "ReceiveText(-5)"
q.Refresh
WScript.Echo "MessageCount at the end: " & q.MessageCount
q.Remove True
Report "Remove"
