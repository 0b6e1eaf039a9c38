// The .NET binding (bindings/dotnet/Plxm.cs) under Mono, against libplxm.so.1
// and plxm-sim: two scanners side by side, polling, errors with their code
// names, Dispose, commands, images, downloads with progress and cancel, the
// lost-and-back state, log callbacks, collections in the middle of a barcode
// stream, and a process that ends with its scanners open.
//
//     mono PlxmTests.exe          (run_dotnet_tests.sh sets up the environment)
//
// Environment: PLXM_SIM the simulator, PLXM_COM_DIR its port directory,
// PLXM_TEST_WORK a scratch directory, PLXM_INI a settings file there that
// logs calls (level 3) into it, PLXM_EXPECT_VERSION the header's version,
// PLXM_DEF the library's list of exports, PLXM_MONO the runtime that runs
// the child process.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Net.Sockets;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;
using System.Text.RegularExpressions;
using System.Threading;
using Plxm;

static class Tests
{
    static readonly string SimPath = Env("PLXM_SIM");
    static readonly string ComDir = Env("PLXM_COM_DIR");
    static readonly string Work = Env("PLXM_TEST_WORK");
    static int passed, failed;

    static int Main(string[] args)
    {
        if (args.Length > 0 && args[0] == "--exit-with-open-scanners")
            return ExitWithOpenScanners();

        using (new Sim(5, "NET-SIM 1.0")) {
            Run("NativeMethods declares every export cdecl, and each binds", Declarations);
            Run("library: version, result names, ports", LibraryFunctions);
            Run("errors carry the code and its name", Errors);
            Run("Dispose twice is safe; calls after it throw ObjectDisposedException", Dispose);
            Run("a search finds the simulator and skips a held port", Search);
            Run("commands, parameters, user store, device info", Commands);
            Run("images: size, pixels, BMP file", Images);
            Run("downloads report their progress", Downloads);
            Run("a Dispose on another thread ends a waiting ReadBarcode", DisposeEndsReadBarcode);
            Run("log callbacks: the library's and a scanner's", LogCallbacks);
        }
        Run("a progress function cancels a download", CancelledDownloads);
        // Framed barcodes, which stay apart however late they are read (raw
        // ones that wait in the line run together).
        using (new Sim(7, "SEVEN 2.0", "--barcode", "SEVEN-%d", "--every", "30", "--framed"))
        using (new Sim(8, "EIGHT 3.0", "--barcode", "EIGHT-%d", "--every", "30", "--framed")) {
            Run("two scanners each get their own barcodes in order", TwoScanners);
            Run("polling: ReadBarcode takes the barcodes in order", Polling);
            Run("a process that ends with open scanners exits cleanly", ProcessEndsWithOpenScanners);
        }
        Run("collections in the middle of a barcode stream", CollectionsDuringBarcodes);
        Run("StateChanged tells the loss and the return", StateChanges);

        Console.WriteLine("dotnet: {0} passed, {1} failed", passed, failed);
        return failed == 0 ? 0 : 1;
    }

    // ---- declarations ----

    static void Declarations()
    {
        var exports = new SortedSet<string>();
        foreach (string line in File.ReadAllLines(Env("PLXM_DEF"))) {
            Match m = Regex.Match(line, @"^\s+(PLXM_\w+)");
            if (m.Success)
                exports.Add(m.Groups[1].Value);
        }
        True(exports.Count > 60, "plxm.def lists the exports: " + exports.Count);

        var declared = new SortedSet<string>();
        foreach (MethodInfo m in typeof(NativeMethods).GetMethods(BindingFlags.Public | BindingFlags.Static)) {
            object[] a = m.GetCustomAttributes(typeof(DllImportAttribute), false);
            True(a.Length == 1, m.Name + " is a DllImport");
            DllImportAttribute import = (DllImportAttribute)a[0];
            Equal("plxm", import.Value, m.Name + ": the library");
            Equal(CallingConvention.Cdecl, import.CallingConvention, m.Name + ": the calling convention");
            declared.Add(import.EntryPoint ?? m.Name);
            Marshal.Prelink(m); // the entry point is there
        }
        Equal(string.Join(" ", exports), string.Join(" ", declared), "the exports declared");

        int callbacks = 0;
        foreach (Type t in typeof(NativeMethods).GetNestedTypes()) {
            if (!typeof(Delegate).IsAssignableFrom(t))
                continue;
            object[] a = t.GetCustomAttributes(typeof(UnmanagedFunctionPointerAttribute), false);
            True(a.Length == 1, t.Name + " has UnmanagedFunctionPointer");
            Equal(CallingConvention.Cdecl, ((UnmanagedFunctionPointerAttribute)a[0]).CallingConvention, t.Name);
            ++callbacks;
        }
        Equal(7, callbacks, "callback types");
        Equal(IntPtr.Size == 8 ? 48 : 32, Marshal.SizeOf(typeof(NativeMethods.ScannerOptions)), "sizeof(ScannerOptions)");
        Equal(524, Marshal.SizeOf(typeof(NativeMethods.PortInfo)), "sizeof(PortInfo)");
        Equal(8, Marshal.SizeOf(typeof(NativeMethods.PortSetting)), "sizeof(PortSetting)");
    }

    // ---- library ----

    static void LibraryFunctions()
    {
        Equal(Env("PLXM_EXPECT_VERSION"), Library.Version, "version");
        int[] codes = { 1, 0, -4, -7, -30, 2, -16 };
        string[] names = { "SUCCESS", "FAIL", "INIT_FAIL", "ILLEGAL_REPLY", "OPEN_PER_DENIED", "UNKNOWN", "UNKNOWN" };
        for (int i = 0; i < codes.Length; ++i)
            Equal(names[i], Library.ResultText(codes[i]), "ResultText(" + codes[i] + ")");
        Equal("READ_TIMEOUT", Library.ResultText(ResultCode.ReadTimeout), "ResultText(ReadTimeout)");

        PortInfo five = null;
        foreach (PortInfo p in Library.ListPorts())
            if (p.Number == 5)
                five = p;
        True(five != null, "ListPorts names COM5");
        Equal("COM5", five.Name, "its name");
        Equal(Path.Combine(ComDir, "COM5"), five.Path, "its path");
        True(!five.Known, "a pseudo-terminal is no known scanner");
        True(!Library.DevicePresent, "no known scanner is attached");
    }

    // ---- errors ----

    static void Errors()
    {
        PlxmException e = Throws<PlxmException>(delegate { new Scanner(6); }, "open of a port without a scanner");
        Equal(ResultCode.InitFail, e.Code, "code");
        Equal("INIT_FAIL", e.CodeName, "code name");
        Equal("PLXM_ScannerOpen", e.Function, "function");
        Equal("PLXM_ScannerOpen: INIT_FAIL (-4)", e.Message, "message");

        Directory.CreateDirectory(Path.Combine(Work, "a-dir"));
        using (Scanner s = new Scanner(5)) {
            var cases = new List<KeyValuePair<string, Action>> {
                Case("INIT_FAIL", delegate { new Scanner(5); }), // a port another Scanner holds
                Case("PARAM_INVALID", delegate { new Scanner(new OpenOptions { Port = 1101 }); }),
                Case("PARAM_INVALID", delegate { new Scanner(7, 0); }),
                Case("PARAM_INVALID", delegate { s.ReadUserStore(3); }),
                Case("PARAM_INVALID", delegate { s.GetNumParam(0x75C1); }),
                Case("PARAM_INVALID", delegate { s.SetNumParam(0x0105 | 0xC0, 1); }),
                Case("OUT_OF_SIZE", delegate { s.SetStrParam(0x01C5, new byte[101]); }),
                Case("PARAM_INVALID", delegate { s.WriteDeviceInfo(0, 0xC9, new byte[1]); }),
                Case("FILE_NOT_FOUND", delegate { s.SaveLastImage(Path.Combine(Work, "no-dir/last.bmp")); }),
                Case("FILE_NOT_FOUND", delegate { s.SaveLastImage(Path.Combine(Work, "a-dir")); }),
                Case("FILE_NOT_FOUND", delegate { s.UpdateFirmware(Path.Combine(Work, "missing.bin")); }),
                Case("FAIL", delegate { s.DownloadImage(Path.Combine(Work, "missing.png")); }),
            };
            foreach (var c in cases) {
                PlxmException got = Throws<PlxmException>(c.Value, c.Key);
                Equal(c.Key, got.CodeName, "code name");
                Equal(c.Key, Library.ResultText(got.Code), "code");
                True(got.GetType() == typeof(PlxmException), "a plain PlxmException: " + got.GetType());
            }
            Throws<ArgumentNullException>(delegate { s.SetupRead(null); }, "a null command");
            Equal("NET-SIM 1.0", s.VersionText(), "the scanner still answers");
        }
    }

    static KeyValuePair<string, Action> Case(string name, Action call)
    {
        return new KeyValuePair<string, Action>(name, call);
    }

    // ---- Dispose ----

    static void Dispose()
    {
        Scanner s = new Scanner(5);
        ScannerHandle h = s.Handle;
        s.Dispose();
        s.Dispose();
        True(s.IsDisposed, "IsDisposed");
        True(h.IsClosed, "the handle is closed");
        string bmp = Path.Combine(Work, "after.bmp");
        int w, hh;
        Action[] calls = {
            delegate { Ignore(s.Port); }, delegate { Ignore(s.Online); }, delegate { s.Led(1); },
            delegate { s.LocationLed(1); }, delegate { s.ScanMode(1); }, delegate { s.StartScan(); },
            delegate { s.StopScan(); }, delegate { s.SetupRead(new byte[] { 1, 5 }); },
            delegate { s.StatusRead(new byte[] { 2, 0xC2 }); }, delegate { s.ControlCmd(new byte[] { 0x78, 1 }); },
            delegate { s.SetupWrite(new byte[] { 1, 0x45, 1 }); }, delegate { s.GetNumParam(0x0105); },
            delegate { s.SetNumParam(0x0145, 1); }, delegate { s.GetStrParam(0x01C5); },
            delegate { s.SetStrParam(0x01C5, "x"); }, delegate { s.ReadUserStore(1); },
            delegate { s.WriteUserStore(1, new byte[1]); }, delegate { s.WriteDeviceInfo(0, 0xC4, new byte[1]); },
            delegate { s.GetLastImageSize(out w, out hh); }, delegate { s.GetLastImage(out w, out hh); },
            delegate { s.SaveLastImage(bmp); }, delegate { s.DownloadImage(bmp); }, delegate { s.UpdateFirmware(bmp); },
            delegate { s.OutDataMode(0); }, delegate { s.SetLogCallback(delegate { }); }, delegate { s.VersionText(); },
            // The SafeHandle itself refuses a call through NativeMethods.
            delegate { NativeMethods.PLXM_ScannerLed(h, 1); },
        };
        foreach (Action call in calls)
            Throws<ObjectDisposedException>(call, "a call after Dispose");
        True(!File.Exists(bmp), "nothing was written");
        using (Scanner again = new Scanner(5)) // the port is free again
            Equal(5, again.Port, "port");

        // A ScannerHandle of NativeMethods closes its scanner when it is
        // disposed, and, dropped open, when it is finalized.
        NativeMethods.ScannerOptions options;
        Equal(1, NativeMethods.PLXM_ScannerOptionsInit(out options), "PLXM_ScannerOptionsInit");
        Equal(-1, options.port, "the default port");
        options.port = 5;
        ScannerHandle raw;
        Equal(1, NativeMethods.PLXM_ScannerOpen(ref options, out raw), "PLXM_ScannerOpen");
        int port;
        Equal(1, NativeMethods.PLXM_ScannerPort(raw, out port), "PLXM_ScannerPort");
        Equal(5, port, "its port");
        raw.Dispose();
        OnThread(delegate { OpenAndDrop(options); });
        GC.Collect();
        GC.WaitForPendingFinalizers();
        using (Scanner again = new Scanner(5)) // closed by the finalizer
            Equal(5, again.Port, "port after the finalizer");
    }

    static void OpenAndDrop(NativeMethods.ScannerOptions options)
    {
        ScannerHandle dropped;
        Equal(1, NativeMethods.PLXM_ScannerOpen(ref options, out dropped), "PLXM_ScannerOpen");
        Equal(1, NativeMethods.PLXM_ScannerOnline(dropped), "online");
    }

    // ---- search ----

    // Port -2: a HID scanner, else every serial port the system lists (the
    // port directory's among them); only COM5 has a simulator now.
    static void Search()
    {
        using (Scanner s = new Scanner(new OpenOptions { Port = -2 })) {
            Equal(5, s.Port, "the port the search found");
            Equal("NET-SIM 1.0", s.VersionText(), "its scanner");
            PlxmException e = Throws<PlxmException>(delegate { new Scanner(-2); }, "a search while COM5 is held");
            Equal(ResultCode.InitFail, e.Code, "code");
        }
    }

    // ---- commands ----

    static void Commands()
    {
        using (Scanner s = new Scanner(new OpenOptions { Port = 5, BaudRate = 115200, DecodeMode = DecodeMode.Direct })) {
            Equal(5, s.Port, "port");
            True(s.Online, "online");
            Equal("NET-SIM 1.0", s.VersionText(), "version text");
            s.Led(1);
            s.LocationLed(0);
            s.ScanMode(2);
            s.StartScan();
            s.StopScan();
            s.OutDataMode(0);

            Equal(5, s.GetNumParam(0x0105), "setup 0x0105");
            Equal(4660, s.GetNumParam(0x0185), "setup 0x0185");
            Equal(258, s.GetNumParam(0x0281), "status 0x0281");
            s.SetNumParam(0x0145, 70);
            Equal(70, s.GetNumParam(0x0145), "setup 0x0145 written");
            Equal("SETUP-TEXT", Encoding.ASCII.GetString(s.GetStrParam(0x01C5)), "text 0x01C5");
            s.SetStrParam(0x01C5, "NEW");
            Equal("NEW", Encoding.ASCII.GetString(s.GetStrParam(0x01C5)), "text 0x01C5 written");

            // The pass-through requests give the answer without its kind byte.
            Hex("01 45 00 00", s.SetupWrite(new byte[] { 0x01, 0x45, 71 }), "setup write");
            Equal(71, s.GetNumParam(0x0145), "after the setup write");
            byte[] status = s.StatusRead(new byte[] { 0x02, 0xC2 });
            Hex("02 C2", Take(status, 2), "status read echo");
            Equal("NET-SIM 1.0", Encoding.ASCII.GetString(status, 4, status.Length - 4), "status read text");
            Hex("01 05", Take(s.SetupRead(new byte[] { 0x01, 0x05 }), 2), "setup read echo");
            Hex("78 01 00", s.ControlCmd(new byte[] { 0x78, 0x01 }), "control command");

            byte[] store = { 0x00, (byte)'n', (byte)'e', (byte)'t', 0xFF };
            s.WriteUserStore(1, store);
            Hex(HexOf(store), s.ReadUserStore(1), "user store area 1");
            s.WriteUserStore(2, new byte[0]);
            Equal(0, s.ReadUserStore(2).Length, "an empty area");
            s.WriteDeviceInfo(0, 0xC4, Encoding.ASCII.GetBytes("SN-0001"));
        }
    }

    static void Images()
    {
        using (Scanner s = new Scanner(5)) {
            int w, h;
            s.GetLastImageSize(out w, out h);
            Equal("8x4", w + "x" + h, "size");
            byte[] pixels = s.GetLastImage(out w, out h);
            Equal("8x4", w + "x" + h, "size of the pixels");
            Equal(32, pixels.Length, "pixel count");
            string bmp = Path.Combine(Work, "last.bmp");
            s.SaveLastImage(bmp);
            byte[] file = File.ReadAllBytes(bmp);
            Equal("BM", Encoding.ASCII.GetString(file, 0, 2), "BMP signature");
            Equal(1078 + 32, file.Length, "BMP size");
            string own = Path.Combine(Work, "last.pic");
            s.SaveLastImage(own, true);
            byte[] picture = File.ReadAllBytes(own);
            True(picture.Length > 0 && picture[0] != (byte)'B', "the scanner's own form, no BMP");
        }
    }

    // ---- downloads ----

    static string Firmware()
    {
        string path = Path.Combine(Work, "fw.bin");
        byte[] fw = new byte[5120];
        for (int i = 0; i < fw.Length; ++i)
            fw[i] = (byte)i;
        File.WriteAllBytes(path, fw);
        return path;
    }

    static void Downloads()
    {
        using (Scanner s = new Scanner(5)) {
            int w, h;
            byte[] pixels = s.GetLastImage(out w, out h);
            string pgm = Path.Combine(Work, "put.pgm");
            using (FileStream f = File.Create(pgm)) {
                byte[] head = Encoding.ASCII.GetBytes("P5 8 4 255\n");
                f.Write(head, 0, head.Length);
                f.Write(pixels, 0, pixels.Length);
            }
            var seen = new List<string>();
            int thread = Thread.CurrentThread.ManagedThreadId;
            bool sameThread = true;
            s.DownloadImage(pgm, delegate(int done, int total) {
                seen.Add(done + "/" + total);
                sameThread &= Thread.CurrentThread.ManagedThreadId == thread;
                return false;
            });
            Equal("0/32 32/32", string.Join(" ", seen.ToArray()), "image progress");
            True(sameThread, "progress comes on the thread of the download");

            seen.Clear();
            s.UpdateFirmware(Firmware(), delegate(int done, int total) {
                seen.Add(done + "/" + total);
                return false;
            });
            Equal("0/5120 2048/5120 4096/5120 5120/5120", string.Join(" ", seen.ToArray()), "firmware progress");
            s.UpdateFirmware(Firmware());
            s.DownloadImage(pgm);
        }
    }

    // Each on a simulator of its own.
    static void CancelledDownloads()
    {
        string fw = Firmware();
        var seen = new List<int>();
        using (new Sim(9, "CANCEL 1.0"))
        using (Scanner s = new Scanner(9)) {
            DownloadCancelledException e = Throws<DownloadCancelledException>(delegate {
                s.UpdateFirmware(fw, delegate(int done, int total) {
                    seen.Add(done);
                    return done == 2048;
                });
            }, "a cancelled download");
            Equal("0 2048", Join(seen), "progress until the cancel");
            Equal(ResultCode.Fail, e.Code, "code");
            Equal("FAIL", e.CodeName, "code name");
            Equal("PLXM_ScannerUpdateBarcode", e.Function, "function");
            Equal("CANCEL 1.0", s.VersionText(), "the scanner answers again");
        }
        seen.Clear();
        using (new Sim(9, "CANCEL 1.0"))
        using (Scanner s = new Scanner(9)) {
            Throws<TimeZoneNotFoundException>(delegate {
                s.UpdateFirmware(fw, delegate(int done, int total) {
                    seen.Add(done);
                    throw new TimeZoneNotFoundException("from the progress function");
                });
            }, "what the progress function threw");
            Equal("0", Join(seen), "progress until the exception");
        }
    }

    // ---- polling and Dispose from another thread ----

    static void DisposeEndsReadBarcode()
    {
        Scanner s = new Scanner(new OpenOptions { Port = 5, PollBarcodes = true });
        Throws<InvalidOperationException>(delegate { s.Barcode += delegate { }; }, "a Barcode handler of a polling scanner");
        Equal(null, s.ReadBarcode(0), "nothing waits");
        Exception ended = null;
        Thread reader = new Thread(delegate() {
            try {
                s.ReadBarcode(Timeout.Infinite);
            } catch (Exception e) {
                ended = e;
            }
        });
        reader.Start();
        Thread.Sleep(300);
        Stopwatch t = Stopwatch.StartNew();
        s.Dispose();
        True(reader.Join(5000), "the reader ended");
        True(t.ElapsedMilliseconds < 2000, "at once: " + t.ElapsedMilliseconds + " ms");
        True(ended is ObjectDisposedException, "with ObjectDisposedException: " + ended);
    }

    // ---- two scanners ----

    static void TwoScanners()
    {
        var seven = new Collector("SEVEN");
        var eight = new Collector("EIGHT");
        Scanner s7 = new Scanner(new OpenOptions { Port = 7, DecodeMode = DecodeMode.Framed, Barcode = seven.Handler });
        Scanner s8 = new Scanner(new OpenOptions { Port = 8, DecodeMode = DecodeMode.Framed });
        s8.Barcode += eight.Handler;
        try {
            Equal(7, s7.Port, "port of the first");
            Equal(8, s8.Port, "port of the second");
            Equal("SEVEN 2.0", s7.VersionText(), "version of the first");
            Equal("EIGHT 3.0", s8.VersionText(), "version of the second");
            seven.WaitFor(6);
            eight.WaitFor(6);
            s7.Dispose();
            int seen7 = seven.Count;
            eight.WaitFor(eight.Count + 3);
            Equal(seen7, seven.Count, "no barcode after Dispose");
            Equal("EIGHT 3.0", s8.VersionText(), "the second goes on");
            seven.CheckInOrder();
            eight.CheckInOrder();
            True(seven.Senders.TrueForAll(x => x == s7), "sender is the first Scanner");
            True(eight.Senders.TrueForAll(x => x == s8), "sender is the second Scanner");
            True(!seven.Threads.Contains(Thread.CurrentThread.ManagedThreadId), "raised on a thread of the library");
        } finally {
            s7.Dispose();
            s8.Dispose();
        }
    }

    static void Polling()
    {
        using (Scanner s = new Scanner(new OpenOptions { Port = 7, DecodeMode = DecodeMode.Framed, PollBarcodes = true })) {
            var got = new List<string>();
            for (int i = 0; i < 5; ++i) {
                byte[] code = s.ReadBarcode(5000);
                True(code != null, "a barcode within 5 s");
                got.Add(Encoding.ASCII.GetString(code));
            }
            InOrder(got, "SEVEN");
            Throws<InvalidOperationException>(delegate {
                using (Scanner e = new Scanner(8))
                    e.ReadBarcode(0);
            }, "ReadBarcode of a scanner that raises events");
        }
    }

    // ---- log ----

    static void LogCallbacks()
    {
        string file = Path.Combine(Work, "plxmlib.log");
        long before = File.Exists(file) ? new FileInfo(file).Length : 0;
        var all = new Lines();
        Library.SetLogCallback(all.Add, true);
        try {
            using (Scanner s = new Scanner(5))
                s.Led(1);
            True(all.Has(3, "[com5] PLXM_ScannerLed {{{"), "the library's callback has the call at level 3");
            True(all.Texts.TrueForAll(l => l.EndsWith("\n")), "lines come with their line end");
            string added = File.Exists(file) ? ReadFrom(file, before) : "";
            True(!added.Contains("PLXM_ScannerLed"), "with callbackOnly nothing went to the file");
        } finally {
            Library.SetLogCallback(null);
        }

        var mine = new Lines();
        var everything = new Lines();
        var thrown = new List<CallbackExceptionEventArgs>();
        EventHandler<CallbackExceptionEventArgs> onThrow = delegate(object o, CallbackExceptionEventArgs a) {
            lock (thrown)
                thrown.Add(a);
        };
        Library.CallbackException += onThrow;
        Library.SetLogCallback(everything.Add);
        try {
            using (new Sim(7, "SEVEN 2.0"))
            using (Scanner five = new Scanner(5))
            using (Scanner seven = new Scanner(7)) {
                five.SetLogCallback(mine.Add);
                five.Led(1);
                seven.Led(1);
                True(mine.Has(3, "[com5] PLXM_ScannerLed {{{"), "the scanner's callback has its call");
                True(mine.Texts.TrueForAll(l => l.Contains("[com5] ")), "and only its own lines");
                True(everything.Has(3, "[com7] PLXM_ScannerLed {{{"), "the library's callback has the other's");
                True(everything.Has(3, "[com5] PLXM_ScannerLed {{{"), "and this one's too");

                five.SetLogCallback(delegate(int level, string line) { throw new FormatException("log handler"); });
                five.Led(0);
                five.SetLogCallback(null);
                lock (thrown) {
                    True(thrown.Count > 0, "the handler's exception reached CallbackException");
                    True(thrown[0].Exception is FormatException, "as it was thrown");
                    Equal("Log", thrown[0].Callback, "callback");
                    True(thrown[0].Scanner == five, "with its scanner");
                }
            }
        } finally {
            Library.CallbackException -= onThrow;
            Library.SetLogCallback(null);
        }
        int n = everything.Count;
        using (Scanner s = new Scanner(5))
            s.Led(1);
        Equal(n, everything.Count, "no line after SetLogCallback(null)");
    }

    static string ReadFrom(string file, long at)
    {
        using (FileStream f = new FileStream(file, FileMode.Open, FileAccess.Read, FileShare.ReadWrite | FileShare.Delete)) {
            if (f.Length < at)
                at = 0; // trimmed meanwhile
            f.Seek(at, SeekOrigin.Begin);
            return new StreamReader(f).ReadToEnd();
        }
    }

    // ---- collections ----

    static readonly ManualResetEvent gcDone = new ManualResetEvent(false);
    static readonly List<string> gcCodes = new List<string>();
    static WeakReference gcScanner;

    // The Scanner is referred to by nothing but the binding itself.
    static void OpenUnreferenced(int count)
    {
        new Scanner(new OpenOptions {
            Port = 10,
            DecodeMode = DecodeMode.Framed,
            Barcode = delegate(object sender, BarcodeEventArgs e) {
                lock (gcCodes) {
                    if (gcCodes.Count == 0)
                        gcScanner = new WeakReference(sender);
                    gcCodes.Add(e.Text);
                    if (gcCodes.Count == count) {
                        ((Scanner)sender).Dispose(); // from inside its own handler
                        gcDone.Set();
                    }
                }
            },
        });
    }

    static void CollectionsDuringBarcodes()
    {
        const int count = 300;
        long logLines = 0;
        Library.SetLogCallback(delegate(int level, string line) { Interlocked.Increment(ref logLines); });
        try {
            using (new Sim(10, "GC 1.0", "--barcode", "GC-%d", "--every", "3", "--framed")) {
                OnThread(delegate { OpenUnreferenced(count); });
                Stopwatch t = Stopwatch.StartNew();
                int collections = 0;
                while (!gcDone.WaitOne(0) && t.ElapsedMilliseconds < 20000) {
                    var garbage = new List<byte[]>();
                    for (int i = 0; i < 200; ++i)
                        garbage.Add(new byte[1024]);
                    GC.Collect();
                    GC.WaitForPendingFinalizers();
                    ++collections;
                }
                True(gcDone.WaitOne(0), "all " + count + " barcodes came (" + gcCodes.Count + ")");
                True(collections > 10, "collections meanwhile: " + collections);
                Thread.Sleep(200);
                lock (gcCodes) {
                    Equal(count, gcCodes.Count, "no barcode after the Dispose in the handler");
                    InOrder(gcCodes, "GC");
                }

                // The port was let go; a polling scanner goes on through collections.
                using (Scanner s = new Scanner(new OpenOptions { Port = 10, DecodeMode = DecodeMode.Framed, PollBarcodes = true })) {
                    var got = new List<string>();
                    for (int i = 0; i < 20; ++i) {
                        GC.Collect();
                        GC.WaitForPendingFinalizers();
                        byte[] code = s.ReadBarcode(5000);
                        True(code != null, "a barcode within 5 s");
                        got.Add(Encoding.ASCII.GetString(code));
                    }
                    InOrder(got, "GC");
                }
            }
        } finally {
            Library.SetLogCallback(null);
        }
        True(Interlocked.Read(ref logLines) > 0, "log lines came meanwhile");
        GC.Collect();
        GC.WaitForPendingFinalizers();
        True(gcScanner != null && !gcScanner.IsAlive, "the disposed Scanner is collected");
    }

    // ---- state ----

    static void StateChanges()
    {
        var states = new List<bool>();
        var changed = new AutoResetEvent(false);
        using (Sim sim = new Sim(11, "STATE 1.0", "--control", "0"))
        using (Scanner s = new Scanner(new OpenOptions {
            Port = 11,
            StateChanged = delegate(object o, ScannerStateEventArgs e) {
                lock (states)
                    states.Add(e.Online);
                changed.Set();
            },
        })) {
            sim.Control("unplug");
            True(changed.WaitOne(5000), "told of the loss");
            True(!s.Online, "offline");
            sim.Control("replug");
            True(changed.WaitOne(5000), "told of the return");
            True(s.Online, "online again");
            Equal("STATE 1.0", s.VersionText(), "answers again");
            lock (states)
                Equal("False True", string.Join(" ", states.ConvertAll(x => x.ToString()).ToArray()), "states");
        }
    }

    // ---- the end of a process with open scanners ----

    static void ProcessEndsWithOpenScanners()
    {
        ProcessStartInfo info = new ProcessStartInfo(Env("PLXM_MONO"),
            "--debug \"" + typeof(Tests).Assembly.Location + "\" --exit-with-open-scanners");
        info.UseShellExecute = false;
        info.RedirectStandardOutput = true;
        info.RedirectStandardError = true;
        info.EnvironmentVariables["PLXM_LOG_LEVEL"] = "7";
        using (Process child = Process.Start(info)) {
            string output = null, err = null;
            Thread outputs = new Thread(delegate() { output = child.StandardOutput.ReadToEnd(); });
            Thread errors = new Thread(delegate() { err = child.StandardError.ReadToEnd(); });
            outputs.Start();
            errors.Start();
            bool ended = child.WaitForExit(30000);
            if (!ended)
                child.Kill();
            outputs.Join();
            errors.Join();
            True(ended, "the child ended within 30 s; it printed: " + output);
            Equal(0, child.ExitCode, "exit code; standard error: " + err);
            True(Regex.IsMatch(output, "^SEVEN-\\d+$", RegexOptions.Multiline), "it got a barcode: " + output);
            True(output.Contains("returning"), "it returned from Main: " + output);
            True(!err.Contains("Native stacktrace") && !err.Contains("Unhandled"), "no crash: " + err);
        }
    }

    static int ExitWithOpenScanners()
    {
        var came = new ManualResetEvent(false);
        Library.SetLogCallback(delegate(int level, string line) { }, true);
        new Scanner(new OpenOptions {
            Port = 7,
            DecodeMode = DecodeMode.Framed,
            Barcode = delegate(object sender, BarcodeEventArgs e) {
                Console.WriteLine(e.Text);
                came.Set();
            },
        });
        Scanner other = new Scanner(new OpenOptions { Port = 8, DecodeMode = DecodeMode.Framed, PollBarcodes = true });
        other.ReadBarcode(1000);
        if (!came.WaitOne(10000))
            return 3;
        Console.WriteLine("returning");
        return 0; // open scanners, a log callback, and barcodes still coming
    }

    // ---- helpers ----

    sealed class Collector
    {
        readonly string prefix;
        readonly List<string> codes = new List<string>();
        public readonly List<object> Senders = new List<object>();
        public readonly HashSet<int> Threads = new HashSet<int>();

        public Collector(string prefix)
        {
            this.prefix = prefix;
        }

        public void Handler(object sender, BarcodeEventArgs e)
        {
            lock (codes) {
                codes.Add(e.Text);
                Senders.Add(sender);
                Threads.Add(Thread.CurrentThread.ManagedThreadId);
                Monitor.PulseAll(codes);
            }
        }

        public int Count
        {
            get
            {
                lock (codes)
                    return codes.Count;
            }
        }

        public void WaitFor(int n)
        {
            DateTime end = DateTime.UtcNow.AddSeconds(10);
            lock (codes) {
                while (codes.Count < n && DateTime.UtcNow < end)
                    Monitor.Wait(codes, 100);
                True(codes.Count >= n, prefix + ": " + n + " barcodes within 10 s, got " + codes.Count);
            }
        }

        public void CheckInOrder()
        {
            lock (codes)
                InOrder(codes, prefix);
        }
    }

    sealed class Lines
    {
        readonly List<KeyValuePair<int, string>> lines = new List<KeyValuePair<int, string>>();

        public void Add(int level, string line)
        {
            lock (lines)
                lines.Add(new KeyValuePair<int, string>(level, line));
        }

        public int Count
        {
            get
            {
                lock (lines)
                    return lines.Count;
            }
        }

        public List<string> Texts
        {
            get
            {
                lock (lines)
                    return lines.ConvertAll(l => l.Value);
            }
        }

        public bool Has(int level, string text)
        {
            lock (lines)
                return lines.Exists(l => l.Key == level && l.Value.Contains(text));
        }
    }

    // A plxm-sim on COM<com> of the port directory, ended (SIGTERM) by
    // Dispose, or by the end of this process however it ends (setpriv's
    // parent-death signal), so that none outlives a crashed run.
    sealed class Sim : IDisposable
    {
        readonly Process process;
        readonly int control = -1;

        public Sim(int com, string version, params string[] extra)
        {
            var args = new StringBuilder();
            args.AppendFormat("--pdeathsig TERM -- \"{0}\" --com-dir \"{1}\" --com {2} --scanner-version \"{3}\" --quiet",
                              SimPath, ComDir, com, version);
            foreach (string a in extra)
                args.Append(" \"").Append(a).Append('"');
            ProcessStartInfo info = new ProcessStartInfo("setpriv", args.ToString());
            info.UseShellExecute = false;
            info.RedirectStandardOutput = true;
            process = Process.Start(info);
            string line = process.StandardOutput.ReadLine(); // once the entry is offered
            if (line == null || !line.StartsWith("plxm-sim: scanner on COM" + com)) {
                Dispose();
                throw new Exception("plxm-sim offers no COM" + com + ": " + line);
            }
            if (Array.IndexOf(extra, "--control") >= 0) {
                Match m = Regex.Match(process.StandardOutput.ReadLine() ?? "", @"control on 127\.0\.0\.1:(\d+)");
                if (!m.Success) {
                    Dispose();
                    throw new Exception("plxm-sim names no control port");
                }
                control = int.Parse(m.Groups[1].Value);
            }
        }

        public void Control(string command)
        {
            using (TcpClient c = new TcpClient("127.0.0.1", control)) {
                NetworkStream s = c.GetStream();
                byte[] b = Encoding.ASCII.GetBytes(command + "\n");
                s.Write(b, 0, b.Length);
                string answer = new StreamReader(s).ReadLine();
                if (answer == null || !answer.StartsWith("ok"))
                    throw new Exception("plxm-sim " + command + ": " + answer);
            }
        }

        public void Dispose()
        {
            if (!process.HasExited) {
                ProcessStartInfo term = new ProcessStartInfo("kill", "-TERM " + process.Id);
                term.UseShellExecute = false;
                term.EnvironmentVariables.Remove("LD_PRELOAD"); // a sanitizer's run time is for Mono
                using (Process kill = Process.Start(term))
                    kill.WaitForExit();
                if (!process.WaitForExit(10000))
                    process.Kill();
            }
            process.WaitForExit();
            process.Dispose();
        }
    }

    static void Run(string name, Action test)
    {
        Stopwatch t = Stopwatch.StartNew();
        try {
            test();
            ++passed;
            Console.WriteLine("ok   {0} ({1} ms)", name, t.ElapsedMilliseconds);
        } catch (Exception e) {
            ++failed;
            Console.WriteLine("FAIL {0} ({1} ms)\n{2}", name, t.ElapsedMilliseconds, e);
        }
    }

    static string Env(string name)
    {
        string v = Environment.GetEnvironmentVariable(name);
        if (string.IsNullOrEmpty(v))
            throw new Exception("$" + name + " is not set (run_dotnet_tests.sh sets it)");
        return v;
    }

    static void True(bool condition, string what)
    {
        if (!condition)
            throw new Exception("not so: " + what);
    }

    static void Equal<T>(T expected, T actual, string what)
    {
        if (!EqualityComparer<T>.Default.Equals(expected, actual))
            throw new Exception(string.Format("{0}: expected <{1}>, got <{2}>", what, expected, actual));
    }

    static T Throws<T>(Action call, string what) where T : Exception
    {
        try {
            call();
        } catch (T e) {
            return e;
        } catch (Exception e) {
            throw new Exception(what + ": expected " + typeof(T).Name + ", got " + e.GetType().Name + ": " + e.Message, e);
        }
        throw new Exception(what + ": expected " + typeof(T).Name + ", nothing was thrown");
    }

    // "PREFIX-<n>" with running numbers.
    static void InOrder(List<string> codes, string prefix)
    {
        True(codes.Count > 0, prefix + ": no barcode");
        int first = -1;
        for (int i = 0; i < codes.Count; ++i) {
            Match m = Regex.Match(codes[i], "^" + prefix + "-(\\d+)$");
            True(m.Success, "a barcode of " + prefix + ": " + codes[i]);
            int n = int.Parse(m.Groups[1].Value);
            if (i == 0)
                first = n;
            True(n == first + i, prefix + " in order without a gap: " + string.Join(" ", codes.ToArray()));
        }
    }

    // On a thread of its own, which ends: no stale reference stays on a
    // stack that the collector scans.
    static void OnThread(ThreadStart body)
    {
        Thread t = new Thread(body);
        t.Start();
        t.Join();
    }

    static void Ignore(object value)
    {
    }

    static string HexOf(byte[] b)
    {
        return BitConverter.ToString(b).Replace('-', ' ');
    }

    static void Hex(string expected, byte[] actual, string what)
    {
        Equal(expected, HexOf(actual), what);
    }

    static byte[] Take(byte[] b, int n)
    {
        byte[] part = new byte[Math.Min(n, b.Length)];
        Array.Copy(b, part, part.Length);
        return part;
    }

    static string Join(List<int> values)
    {
        return string.Join(" ", values.ConvertAll(v => v.ToString()).ToArray());
    }
}
