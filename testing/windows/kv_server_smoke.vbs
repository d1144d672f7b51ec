' kv_server_smoke.vbs: QuarNET4.KvServer from VBScript, as a script user
' drives it: create it by ProgID, connect over TLS, subscribe to a symbol's
' quotes, see an unknown symbol fail with the server's own error number and
' text, place and cancel an order, disconnect. One line per step; the exit
' code is the number of failed steps (0: all passed).
'
'   cscript //nologo kv_server_smoke.vbs host port login password [symbol] [portfolio]
'
' The script host binds no events here, so the order's result and the
' quotes themselves are not seen: the methods' answers are.
Option Explicit

Const SecurityNotFound = &HA0000001
Const NotConnected = &HA0000003
Const BadParameters = &HA0000004
Const WaitSeconds = 30

Dim failures : failures = 0

Sub Pass(stepName)
  WScript.Echo "ok   " & stepName
End Sub

Sub Fail(stepName, detail)
  WScript.Echo "FAIL " & stepName & ": " & detail
  failures = failures + 1
End Sub

Function ErrText()
  ErrText = "0x" & Right("0000000" & Hex(Err.Number), 8) & " """ & Err.Description & """"
End Function

' Seconds since start, across midnight (Timer restarts at 0 then).
Function Elapsed(start)
  Dim t : t = Timer
  If t < start Then t = t + 86400
  Elapsed = t - start
End Function

' The step passes when the call just made raised no error.
Sub Check(stepName)
  If Err.Number = 0 Then
    Pass stepName
  Else
    Fail stepName, ErrText()
  End If
  Err.Clear
End Sub

' The step passes when the call just made raised exactly this error, with
' a description that names what was wrong.
Sub CheckError(stepName, expectedNumber, expectedText)
  If Err.Number = expectedNumber And InStr(Err.Description, expectedText) > 0 Then
    Pass stepName & " -> " & ErrText()
  ElseIf Err.Number = 0 Then
    Fail stepName, "no error raised"
  Else
    Fail stepName, ErrText() & ", expected 0x" & Hex(expectedNumber) & " """ & expectedText & """"
  End If
  Err.Clear
End Sub

If WScript.Arguments.Count < 4 Then
  WScript.Echo "usage: cscript //nologo kv_server_smoke.vbs host port login password [symbol] [portfolio]"
  WScript.Quit 2
End If
Dim host, port, login, password, symbol, portfolio
host = WScript.Arguments(0)
port = CLng(WScript.Arguments(1))
login = WScript.Arguments(2)
password = WScript.Arguments(3)
symbol = "ALMZ"
portfolio = "D-1001"
If WScript.Arguments.Count > 4 Then symbol = WScript.Arguments(4)
If WScript.Arguments.Count > 5 Then portfolio = WScript.Arguments(5)

On Error Resume Next

Dim server
Set server = CreateObject("QuarNET4.KvServer")
If Err.Number <> 0 Then
  Fail "CreateObject QuarNET4.KvServer", ErrText()
  WScript.Quit 1
End If
Pass "CreateObject QuarNET4.KvServer: " & TypeName(server)

server.ConfigureClient "logLevel=3"
Check "ConfigureClient logLevel=3"

server.ListenQuotes symbol
CheckError "ListenQuotes before connect", NotConnected, "Connection not established"

server.connect host, port, login, password
Check "connect " & host & ":" & port & " as " & login

Dim start, connected
start = Timer
connected = False
Do While Not connected And Elapsed(start) < WaitSeconds
  connected = server.IsConnected
  If Err.Number <> 0 Then Exit Do
Loop
If connected Then
  Pass "IsConnected after " & FormatNumber(Elapsed(start), 2) & " s"
Else
  Fail "IsConnected", "not within " & WaitSeconds & " s " & ErrText()
  WScript.Quit failures
End If
Err.Clear

' The logon is accepted before the securities list has arrived: until it
' has, the symbol is not known yet.
start = Timer
Do
  Err.Clear
  server.ListenQuotes symbol
Loop While Err.Number = SecurityNotFound And Elapsed(start) < WaitSeconds
Check "ListenQuotes " & symbol

server.ListenQuotes "NOSUCH"
CheckError "ListenQuotes NOSUCH", SecurityNotFound, "Symbol not found NOSUCH"

server.ListenBidAsks symbol
Check "ListenBidAsks " & symbol

' KvOrder_Action_Buy 1, KvOrder_Type_Limit 2, KvOrder_Validity_Day 1: a
' buy far below the market, cookie 11.
server.PlaceOrder portfolio, symbol, 1, 2, 1, 1.0, 1.0, 0.0, 11
Check "PlaceOrder " & portfolio & " " & symbol & " buy 1 at 1"

server.PlaceOrder portfolio, "NOSUCH", 1, 2, 1, 1.0, 1.0, 0.0, 12
CheckError "PlaceOrder NOSUCH", SecurityNotFound, "Symbol not found NOSUCH"

server.CancelOrder portfolio, symbol, "abc"
CheckError "CancelOrder abc", BadParameters, "bad orderId abc"

' The order number comes with an event the script host cannot bind; the
' cancel is sent for the order the server numbers first.
server.CancelOrder portfolio, symbol, "1"
Check "CancelOrder 1"

server.CancelBidAsks symbol
Check "CancelBidAsks " & symbol
server.CancelQuotes symbol
Check "CancelQuotes " & symbol

server.disconnect
Check "disconnect"

connected = server.IsConnected
If Err.Number = 0 And Not connected Then
  Pass "IsConnected after disconnect: False"
Else
  Fail "IsConnected after disconnect", "connected=" & connected & " " & ErrText()
End If
Err.Clear

server.ListenQuotes symbol
CheckError "ListenQuotes after disconnect", NotConnected, "Connection not established"

Set server = Nothing
If failures = 0 Then
  WScript.Echo "vbscript: every step passed"
Else
  WScript.Echo "vbscript: " & failures & " steps failed"
End If
WScript.Quit failures
