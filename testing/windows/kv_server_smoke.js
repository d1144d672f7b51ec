// kv_server_smoke.js: the JScript twin of kv_server_smoke.vbs: create
// QuarNET4.KvServer by ProgID, connect over TLS, subscribe to a symbol's
// quotes, see an unknown symbol fail with the server's own error number and
// text, place and cancel an order, disconnect. One line per step; the exit
// code is the number of failed steps (0: all passed).
//
//   cscript //nologo kv_server_smoke.js host port login password [symbol] [portfolio]
//
// The script host binds no events here, so the order's result and the
// quotes themselves are not seen: the methods' answers are.

var SecurityNotFound = 0xA0000001;
var NotConnected = 0xA0000003;
var BadParameters = 0xA0000004;
var WaitMs = 30000;

var failures = 0;

function pass(step) {
  WScript.Echo("ok   " + step);
}

function fail(step, detail) {
  WScript.Echo("FAIL " + step + ": " + detail);
  failures++;
}

// e.number is the HRESULT as a signed 32-bit number.
function errorText(e) {
  var hex = (e.number >>> 0).toString(16).toUpperCase();
  while (hex.length < 8) hex = "0" + hex;
  return "0x" + hex + " \"" + e.description + "\"";
}

// Runs call(); the step passes when it throws nothing.
function check(step, call) {
  try {
    call();
    pass(step);
    return true;
  } catch (e) {
    fail(step, errorText(e));
    return false;
  }
}

// Runs call(); the step passes when it throws exactly this error, with a
// description that names what was wrong.
function checkError(step, number, text, call) {
  try {
    call();
  } catch (e) {
    if ((e.number >>> 0) === number && String(e.description).indexOf(text) >= 0) {
      pass(step + " -> " + errorText(e));
    } else {
      fail(step, errorText(e) + ", expected 0x" + number.toString(16).toUpperCase() + " \"" + text + "\"");
    }
    return;
  }
  fail(step, "no error raised");
}

function now() {
  return new Date().getTime();
}

function main(args) {
  if (args.length < 4) {
    WScript.Echo("usage: cscript //nologo kv_server_smoke.js host port login password [symbol] [portfolio]");
    return 2;
  }
  var host = args(0), port = parseInt(args(1), 10), login = args(2), password = args(3);
  var symbol = args.length > 4 ? args(4) : "ALMZ";
  var portfolio = args.length > 5 ? args(5) : "D-1001";

  var server;
  try {
    server = new ActiveXObject("QuarNET4.KvServer");
  } catch (e) {
    fail("new ActiveXObject QuarNET4.KvServer", errorText(e));
    return 1;
  }
  pass("new ActiveXObject QuarNET4.KvServer: " + typeof server);

  check("ConfigureClient logLevel=3", function () { server.ConfigureClient("logLevel=3"); });
  checkError("ListenQuotes before connect", NotConnected, "Connection not established",
             function () { server.ListenQuotes(symbol); });
  if (!check("connect " + host + ":" + port + " as " + login,
             function () { server.connect(host, port, login, password); })) {
    return failures;
  }

  var start = now(), connected = false;
  try {
    while (!connected && now() - start < WaitMs) connected = server.IsConnected();
  } catch (e) {
    fail("IsConnected", errorText(e));
    return failures;
  }
  if (!connected) {
    fail("IsConnected", "not within " + WaitMs / 1000 + " s");
    return failures;
  }
  pass("IsConnected after " + ((now() - start) / 1000).toFixed(2) + " s");

  // The logon is accepted before the securities list has arrived: until it
  // has, the symbol is not known yet.
  start = now();
  for (;;) {
    try {
      server.ListenQuotes(symbol);
      pass("ListenQuotes " + symbol);
      break;
    } catch (e) {
      if ((e.number >>> 0) !== SecurityNotFound || now() - start >= WaitMs) {
        fail("ListenQuotes " + symbol, errorText(e));
        break;
      }
    }
  }

  checkError("ListenQuotes NOSUCH", SecurityNotFound, "Symbol not found NOSUCH",
             function () { server.ListenQuotes("NOSUCH"); });
  check("ListenTicks " + symbol, function () { server.ListenTicks(symbol); });

  // KvOrder_Action_Buy 1, KvOrder_Type_Limit 2, KvOrder_Validity_Day 1: a
  // buy far below the market, cookie 21.
  check("PlaceOrder " + portfolio + " " + symbol + " buy 1 at 1.5",
        function () { server.PlaceOrder(portfolio, symbol, 1, 2, 1, 1.5, 1, 0, 21); });
  checkError("PlaceOrder NOSUCH", SecurityNotFound, "Symbol not found NOSUCH",
             function () { server.PlaceOrder(portfolio, "NOSUCH", 1, 2, 1, 1.5, 1, 0, 22); });
  checkError("CancelOrder abc", BadParameters, "bad orderId abc",
             function () { server.CancelOrder(portfolio, symbol, "abc"); });
  // The order number comes with an event the script host cannot bind; the
  // cancel is sent for the order the server numbers first.
  check("CancelOrder 1", function () { server.CancelOrder(portfolio, symbol, "1"); });

  check("CancelTicks " + symbol, function () { server.CancelTicks(symbol); });
  check("CancelQuotes " + symbol, function () { server.CancelQuotes(symbol); });
  check("disconnect", function () { server.disconnect(); });
  try {
    connected = server.IsConnected();
    if (connected) fail("IsConnected after disconnect", "true");
    else pass("IsConnected after disconnect: false");
  } catch (e) {
    fail("IsConnected after disconnect", errorText(e));
  }
  checkError("ListenQuotes after disconnect", NotConnected, "Connection not established",
             function () { server.ListenQuotes(symbol); });
  server = null;
  WScript.Echo(failures === 0 ? "jscript: every step passed" : "jscript: " + failures + " steps failed");
  return failures;
}

WScript.Quit(main(WScript.Arguments));
