' Late-bound use of the three classes through their type library, as a
' VBScript client does it. Every line of output is compared with
' late_bound.expected by com_script_test.sh.
' Arguments: queue name, queue folder.
Option Explicit
Dim name, folder, w, r, q, q2, s, text

name = WScript.Arguments(0)
folder = WScript.Arguments(1)

' Prints the outcome of the statement just run and clears the error.
Sub Report(label)
  If Err.Number <> 0 Then
    WScript.Echo label & ": " & Hex(Err.Number) & " " & Err.Source & " " & Err.Description
  Else
    WScript.Echo label & ": ok"
  End If
  Err.Clear
End Sub

Set w = CreateObject("Quill.ZovezoZurov.Writer")
Set r = CreateObject("Quill.ZovezoZurov.Reader.1")
Set q = CreateObject("Quill.ZovezoZurov.Queue")

On Error Resume Next
w.PutText "before binding"
Report "unbound PutText"
text = r.GetText
Report "unbound GetText"
s = q.Name
Report "unbound Name"
q.SetQueue "", folder, 4096, 256, True
Report "SetQueue without a name"
q.SetQueue name, folder, 4096, 8192, True
Report "SetQueue with a buffer above the queue size"

w.SetQueue name, folder, 65536, 256, True
Report "writer SetQueue"
r.SetQueue name, folder, 65536, 256, True
Report "reader SetQueue"
w.PutText "hello from VBScript"
Report "PutText"
s = "a string variable"
w.PutQMsg s
Report "PutQMsg with a string variable"
w.PutQMsg (s)
Report "PutQMsg with a string value"
w.PutQMsg 12
Report "PutQMsg with a number"
w.PutText ""
Report "PutText of an empty string"
w.PutText String(129, "x")
Report "PutText above the buffer size"

Set q2 = w.Queue
Report "Queue property"
WScript.Echo "Name matches: " & (q2.Name = name)
WScript.Echo "PrimaryFileName matches: " & (q2.PrimaryFileName = folder & "\" & name & "_primary.queue")
WScript.Echo "QueueSize: " & q2.QueueSize
WScript.Echo "MaximumBufferSize: " & q2.MaximumBufferSize
WScript.Echo "PreallocOverflowSize: " & q2.PreallocOverflowSize
WScript.Echo "EmailServer: [" & q2.EmailServer & "]"
q2.WaitMilliseconds = 5
Report "WaitMilliseconds = 5"
WScript.Echo "WaitMilliseconds: " & q2.WaitMilliseconds
q2.WaitMilliseconds = -1
Report "WaitMilliseconds = -1"
q2.MaximumBufferSize = 0
Report "MaximumBufferSize = 0"
q2.SetPath ""
Report "SetPath with an empty path"

text = r.GetText
Report "GetText"
WScript.Echo "text: " & text
r.Delete
Report "Delete"
text = r.GetText
Report "GetText of an empty queue"
WScript.Echo "text: [" & text & "]"

w.PutText "left over"
q2.Remove False
Report "Remove with data"
q2.Remove True
Report "Remove forced"
w.PutText "too late"
Report "PutText after Remove"
