// Plxm.cs - the .NET binding of plxm: barcode scanners through plxm.dll
// (Windows, 32-bit x86) or libplxm.so.1 (Linux, Mono).
//
// One source file, C# 5, no API of a single runtime: it compiles unchanged
// with csc (.NET Framework 4.5 or later), the .NET SDK (Plxm.Net.csproj,
// netstandard2.0) and Mono's mcs:
//
//     csc -target:library -out:Plxm.Net.dll Plxm.cs      (.NET Framework)
//     dotnet build -c Release                            (.NET SDK, Plxm.Net.csproj)
//     mcs -target:library -out:Plxm.Net.dll Plxm.cs      (Mono)
//
// plxm.dll is a 32-bit DLL: the program that uses it must run as an x86
// process (csc -platform:x86, <PlatformTarget>x86</PlatformTarget>).
//
// The native library is imported as "plxm": Windows loads plxm.dll (put it
// beside the program; the process must be 32-bit), and Mono maps the name to
// libplxm.so.1 through Plxm.Net.dll.config beside the assembly (see
// README.md beside this file when the source is compiled into an assembly
// of another name).
//
// What is here:
//  - NativeMethods: every export of plxm.h with CallingConvention.Cdecl, its
//    callback types and structures, for callers who want the C functions.
//  - Scanner: one scanner of the handle API (PLXM_ScannerOpen) as an
//    IDisposable, with a Barcode event, a StateChanged event, the commands,
//    parameters, user store, images and downloads; failures are
//    PlxmException.
//  - ScannerHandle: the SafeHandle of a PlxmScanner * (its release is
//    PLXM_ScannerClose).
//  - Library: what needs no scanner (version, result names, port list, the
//    log and its callback).
//
// Threads: the Barcode and StateChanged events and the log handlers are
// raised on threads of the library, never on the thread that opened the
// scanner; a handler that touches a user interface must hand over to it
// (Control.BeginInvoke, Dispatcher.BeginInvoke, SynchronizationContext).
// A download's progress function runs on the thread that called the
// download, inside the call.
//
// Lifetime: an open Scanner is held by the binding itself until Dispose (or
// until the process exits): it is never collected while open, and its
// events keep coming even when the program keeps no reference to it. The
// functions the library calls are static delegates of this file that live
// as long as the process, so a collection never frees one under the library.
using System;
using System.Collections.Generic;
using System.Runtime.ExceptionServices;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using Microsoft.Win32.SafeHandles;

namespace Plxm
{
    /// <summary>The result codes of plxm.h (PLXM_SUCCESS ... PLXM_OPEN_PER_DENIED).</summary>
    public enum ResultCode
    {
        /// <summary>The call did what was asked (PLXM_SUCCESS).</summary>
        Success = 1,
        /// <summary>Unspecified failure (PLXM_FAIL); also a cancelled download.</summary>
        Fail = 0,
        /// <summary>The request could not be written, or no link is open.</summary>
        WriteError = -1,
        /// <summary>The scanner did not answer in time.</summary>
        ReadTimeout = -2,
        /// <summary>Reading the answer failed.</summary>
        ReadError = -3,
        /// <summary>No scanner could be connected.</summary>
        InitFail = -4,
        /// <summary>Published, never returned.</summary>
        DeviceNotFound = -5,
        /// <summary>The link could not be taken (also a call from inside a call on the same scanner).</summary>
        DeviceBusy = -6,
        /// <summary>The answer did not have the expected form.</summary>
        IllegalReply = -7,
        /// <summary>The scanner went away.</summary>
        DeviceIoFailed = -8,
        /// <summary>A buffer or value is too large for its room.</summary>
        OutOfSize = -9,
        /// <summary>A required pointer is null.</summary>
        ParamPointNull = -10,
        /// <summary>An argument is outside its values (also a closed handle).</summary>
        ParamInvalid = -11,
        /// <summary>The image is larger than the scanner takes.</summary>
        ImageSizeWrong = -12,
        /// <summary>A file or directory cannot be opened.</summary>
        FileNotFound = -13,
        /// <summary>A checksum does not match.</summary>
        CrcError = -14,
        /// <summary>The scanner refused a write.</summary>
        BspIllegal = -15,
        /// <summary>Published, never returned.</summary>
        OpenPerDenied = -30
    }

    /// <summary>How a scanner's decoded data is read (ScannerOptions.decode_mode).</summary>
    public enum DecodeMode
    {
        /// <summary>As "plxm.ini" says (decodep1); PLXM_DECODE_DEFAULT.</summary>
        Default = -1,
        /// <summary>Raw decoded data, read between the exchanges; PLXM_DECODE_DIRECT.</summary>
        Direct = 0,
        /// <summary>Decode frames (0x03, length, data), cut out as they come; PLXM_DECODE_FRAMED.</summary>
        Framed = 1
    }

    /// <summary>
    /// The exports of plxm.h, one to one. Every function and callback type is
    /// __cdecl. Strings are char * in the ANSI code page on Windows and UTF-8
    /// elsewhere; a path that the ANSI code page cannot spell is refused
    /// (ArgumentException) instead of being changed into another name.
    /// Delegates handed to these functions must be kept alive by the caller
    /// for as long as the library may call them.
    /// </summary>
    public static class NativeMethods
    {
        /// <summary>The name the native library is imported by: plxm.dll, libplxm.so.1 under Mono.</summary>
        public const string LibraryName = "plxm";

        /// <summary>PLXM_SUCCESS.</summary>
        public const int PLXM_SUCCESS = 1;
        /// <summary>The port number of a USB HID scanner.</summary>
        public const int PLXM_HID_PORT = 1100;
        /// <summary>Flag of PLXM_SetLogCallback and PLXM_ScannerSetLogCallback: to the callback alone.</summary>
        public const int PLXM_LOG_CALLBACK_ONLY = 1;
        /// <summary>The version of the handle API these declarations follow.</summary>
        public const int PLXM_SCANNER_API_VERSION = 1;
        /// <summary>PLXM_DECODE_DEFAULT.</summary>
        public const int PLXM_DECODE_DEFAULT = -1;
        /// <summary>PLXM_DECODE_DIRECT.</summary>
        public const int PLXM_DECODE_DIRECT = 0;
        /// <summary>PLXM_DECODE_FRAMED.</summary>
        public const int PLXM_DECODE_FRAMED = 1;

        // ---- callback types ----

        /// <summary>DecodeCallback: decoded data of the default scanner (valid only during the call).</summary>
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate int DecodeCallback(IntPtr data, int length, IntPtr user);

        /// <summary>ProgressCallback: progress of a download of the default scanner.</summary>
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void ProgressCallback(int done, int total, IntPtr user);

        /// <summary>LogCallback: one log line (UTF-8, with its line end, valid only during the call).</summary>
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void LogCallback(int level, IntPtr line, int length, IntPtr user);

        /// <summary>ScannerDecodeCallback: decoded data of one scanner.</summary>
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate int ScannerDecodeCallback(IntPtr scanner, IntPtr data, int length, IntPtr user);

        /// <summary>ScannerStateCallback: a scanner lost (online 0) and back (online 1).</summary>
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void ScannerStateCallback(IntPtr scanner, int online, IntPtr user);

        /// <summary>ScannerProgressCallback: progress of a download; non-zero cancels it.</summary>
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate int ScannerProgressCallback(IntPtr scanner, int done, int total, IntPtr user);

        /// <summary>ScannerLogCallback: one log line of one scanner.</summary>
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void ScannerLogCallback(IntPtr scanner, int level, IntPtr line, int length, IntPtr user);

        // ---- structures ----

        /// <summary>PortSetting of PLXM_Open.</summary>
        [StructLayout(LayoutKind.Sequential)]
        public struct PortSetting
        {
            /// <summary>Port number (see plxm.h, "Port numbers").</summary>
            public short port;
            /// <summary>Serial line speed in bits per second.</summary>
            public int baudrate;
        }

        /// <summary>PortInfo of PLXM_ListPorts.</summary>
        [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
        public struct PortInfo
        {
            /// <summary>The number PLXM_Open2 takes: the COM number, or 1100 for a HID scanner.</summary>
            public int port;
            /// <summary>1 for a known scanner.</summary>
            public int known;
            /// <summary>USB vendor id, 0 when none.</summary>
            public ushort vendor_id;
            /// <summary>USB product id, 0 when none.</summary>
            public ushort product_id;
            /// <summary>What is opened ("/dev/plxm/COM7", "\\.\COM5").</summary>
            [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 256)]
            public string path;
            /// <summary>The USB device's serial number, or "".</summary>
            [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 128)]
            public string serial;
            /// <summary>The USB device's product name, or "".</summary>
            [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 128)]
            public string product;
        }

        /// <summary>ScannerOptions of PLXM_ScannerOpen: fill it with PLXM_ScannerOptionsInit first.</summary>
        [StructLayout(LayoutKind.Sequential)]
        public struct ScannerOptions
        {
            /// <summary>sizeof(ScannerOptions); set by PLXM_ScannerOptionsInit.</summary>
            public int size;
            /// <summary>Port number as PLXM_Open2 takes it; default -1 (search).</summary>
            public int port;
            /// <summary>Serial line speed; default 115200.</summary>
            public int baudrate;
            /// <summary>PLXM_DECODE_DEFAULT, _DIRECT or _FRAMED.</summary>
            public int decode_mode;
            /// <summary>Decoded data; null: it waits for PLXM_ScannerReadDecode.</summary>
            public ScannerDecodeCallback on_decode;
            /// <summary>Loss and return of the scanner, or null.</summary>
            public ScannerStateCallback on_state;
            /// <summary>Progress of downloads, or null.</summary>
            public ScannerProgressCallback on_progress;
            /// <summary>Handed to every callback.</summary>
            public IntPtr user;
        }

        // ---- open and close (the default scanner) ----

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_Open([In] ref PortSetting setting, DecodeCallback callback, IntPtr user);
        /// <summary>PLXM_Open with a null setting: port -1 at 115200 baud.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, EntryPoint = "PLXM_Open")]
        public static extern int PLXM_Open(IntPtr setting, DecodeCallback callback, IntPtr user);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_Open2(int port, int baudrate, DecodeCallback callback, IntPtr user);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_Open3(int a, int b, int c, int d);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_InitScan(int a, int b, int c, int d);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_Close();
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern void PLXM_UninitScan();

        // ---- ports ----

        /// <summary>The number of ports; call with null and 0 first, then with room for them.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_ListPorts([Out] PortInfo[] ports, int capacity);

        // ---- device commands (the default scanner) ----

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_GetDevice();
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_SetupRead([In] byte[] cmd, int cmdLength, [Out] byte[] reply, uint capacity,
                                                out int replyLength);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_SetupWrite([In] byte[] cmd, int cmdLength, [Out] byte[] reply, uint capacity,
                                                 out int replyLength);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_StatusRead([In] byte[] cmd, int cmdLength, [Out] byte[] reply, uint capacity,
                                                 out int replyLength);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_ControlCmd([In] byte[] cmd, int cmdLength, [Out] byte[] reply, uint capacity,
                                                 out int replyLength);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_Led(int value);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_LocationLed(int value);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_ScanMode(int mode);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_StartScan();
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_StopScan();
        /// <summary>Waits (wait + 1) x 100 ms at most; 1 when data was taken, 0 when none came.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_ReadDecode(int wait, [Out] byte[] buffer, uint capacity, out uint length);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_WriteDeviceInfo(int flag, int item, [In] byte[] data, uint length);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_ReadUserStore(uint area, [Out] byte[] data, int capacity, out int length);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_WriteUserStore(uint area, [In] byte[] data, int length);

        // ---- parameters (the default scanner) ----

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_GetNumParam(int code, out int value);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_SetNumParam(int code, int value);
        /// <summary>text must hold 101 bytes.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_GetStrParam(int code, [Out] byte[] text, out int length);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_SetStrParam(int code, [In] byte[] data, int length);

        // ---- images (the default scanner) ----

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_GetLastImageSize();
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_GetLastImage([Out] byte[] pixels, ref int size, out int width, out int height);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int PLXM_GetLastPic(int format, string path);

        // ---- downloads (the default scanner) ----

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int PLXM_DownloadImage(string path);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int PLXM_UpdateBarcode(string path);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_SetProgressCallback(ProgressCallback callback, IntPtr user);

        // ---- library ----

        /// <summary>text receives "1.3.26.3" and a 0 byte: give it 16 bytes.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_GetApiVersion([Out] byte[] text);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_OutDataMode(int mode);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int PLXM_InitLog(string directory, int flags);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_CloseLog();
        /// <summary>A static text: read it with Marshal.PtrToStringAnsi, never free it.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr PLXM_ResultText(int code);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_SetLogCallback(LogCallback callback, IntPtr user, int flags);

        // ---- scanners as handles ----

        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_ScannerOptionsInit(out ScannerOptions options);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_ScannerOpen([In] ref ScannerOptions options, out ScannerHandle scanner);
        /// <summary>The raw form: the handle as a pointer (ScannerHandle's own release closes it).</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, EntryPoint = "PLXM_ScannerOpen")]
        public static extern int PLXM_ScannerOpenRaw([In] ref ScannerOptions options, out IntPtr scanner);
        /// <summary>Closes a handle; a ScannerHandle calls it when it is released (Dispose).</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_ScannerClose(IntPtr scanner);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_ScannerPort(ScannerHandle scanner, out int port);
        /// <summary>1 connected, 0 lost, or the error of an invalid handle.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_ScannerOnline(ScannerHandle scanner);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_ScannerSetupRead(ScannerHandle scanner, [In] byte[] cmd, int cmdLength,
                                                       [Out] byte[] reply, uint capacity, out int replyLength);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_ScannerSetupWrite(ScannerHandle scanner, [In] byte[] cmd, int cmdLength,
                                                        [Out] byte[] reply, uint capacity, out int replyLength);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_ScannerStatusRead(ScannerHandle scanner, [In] byte[] cmd, int cmdLength,
                                                        [Out] byte[] reply, uint capacity, out int replyLength);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_ScannerControlCmd(ScannerHandle scanner, [In] byte[] cmd, int cmdLength,
                                                        [Out] byte[] reply, uint capacity, out int replyLength);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_ScannerLed(ScannerHandle scanner, int value);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_ScannerLocationLed(ScannerHandle scanner, int value);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_ScannerScanMode(ScannerHandle scanner, int mode);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_ScannerStartScan(ScannerHandle scanner);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_ScannerStopScan(ScannerHandle scanner);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_ScannerReadDecode(ScannerHandle scanner, int timeoutMs, [Out] byte[] buffer,
                                                        uint capacity, out uint length);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_ScannerWriteDeviceInfo(ScannerHandle scanner, int flag, int item,
                                                             [In] byte[] data, uint length);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_ScannerReadUserStore(ScannerHandle scanner, uint area, [Out] byte[] data,
                                                           int capacity, out int length);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_ScannerWriteUserStore(ScannerHandle scanner, uint area, [In] byte[] data,
                                                            int length);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_ScannerGetNumParam(ScannerHandle scanner, int code, out int value);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_ScannerSetNumParam(ScannerHandle scanner, int code, int value);
        /// <summary>text must hold 101 bytes.</summary>
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_ScannerGetStrParam(ScannerHandle scanner, int code, [Out] byte[] text,
                                                         out int length);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_ScannerSetStrParam(ScannerHandle scanner, int code, [In] byte[] data,
                                                         int length);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_ScannerGetLastImageSize(ScannerHandle scanner, out int width, out int height);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_ScannerGetLastImage(ScannerHandle scanner, [Out] byte[] pixels, ref int size,
                                                          out int width, out int height);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int PLXM_ScannerGetLastPic(ScannerHandle scanner, int format, string path);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int PLXM_ScannerDownloadImage(ScannerHandle scanner, string path);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int PLXM_ScannerUpdateBarcode(ScannerHandle scanner, string path);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_ScannerSetProgressCallback(ScannerHandle scanner,
                                                                 ScannerProgressCallback callback, IntPtr user);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_ScannerOutDataMode(ScannerHandle scanner, int mode);
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
        public static extern int PLXM_ScannerSetLogCallback(ScannerHandle scanner, ScannerLogCallback callback,
                                                            IntPtr user, int flags);
    }

    /// <summary>
    /// A PlxmScanner * of the handle API. Releasing it (Dispose, or its
    /// finalizer when it was dropped open) calls PLXM_ScannerClose once.
    /// </summary>
    public sealed class ScannerHandle : SafeHandleZeroOrMinusOneIsInvalid
    {
        private int closed; // 1 once PLXM_ScannerClose was called

        /// <summary>An empty handle; PLXM_ScannerOpen fills it.</summary>
        public ScannerHandle() : base(true)
        {
        }

        // The handle PLXM_ScannerOpen gave out, or the one a callback names
        // before the open has returned (the same value).
        internal void Adopt(IntPtr value)
        {
            if (value != IntPtr.Zero && handle == IntPtr.Zero)
                SetHandle(value);
        }

        // PLXM_ScannerClose, at most once for the handle.
        internal void CloseOnce()
        {
            IntPtr h = handle;
            if (h != IntPtr.Zero && Interlocked.Exchange(ref closed, 1) == 0)
                NativeMethods.PLXM_ScannerClose(h);
        }

        // Dispose, and the close at once even while a call on another thread
        // holds the handle (its wait then ends instead of keeping the
        // scanner open); the release that follows that call closes nothing.
        internal void CloseNow()
        {
            Dispose();
            CloseOnce();
        }

        /// <summary>Closes the scanner.</summary>
        protected override bool ReleaseHandle()
        {
            CloseOnce();
            return true;
        }
    }

    /// <summary>A call of plxm failed: the code, its name and the C function.</summary>
    public class PlxmException : Exception
    {
        private readonly ResultCode code;
        private readonly string codeName;
        private readonly string function;

        /// <summary>The failure of function with result code.</summary>
        public PlxmException(string function, int code)
            : this(function, code, Library.ResultText(code), null)
        {
        }

        /// <summary>The failure of function with result code, in the words of message.</summary>
        protected PlxmException(string function, int code, string codeName, string message)
            : base(message ?? string.Format("{0}: {1} ({2})", function, codeName, code))
        {
            this.code = (ResultCode)code;
            this.codeName = codeName;
            this.function = function;
        }

        /// <summary>The result code (negative: the failure's kind; 0: PLXM_FAIL).</summary>
        public ResultCode Code { get { return code; } }

        /// <summary>The code's name as PLXM_ResultText gives it: "INIT_FAIL", "READ_TIMEOUT", ...</summary>
        public string CodeName { get { return codeName; } }

        /// <summary>The C function that failed: "PLXM_ScannerOpen", ...</summary>
        public string Function { get { return function; } }
    }

    /// <summary>A download that its progress function stopped (the library's PLXM_FAIL).</summary>
    public class DownloadCancelledException : PlxmException
    {
        /// <summary>The download of function was cancelled.</summary>
        public DownloadCancelledException(string function, int code)
            : base(function, code, Library.ResultText(code), function + ": the download was cancelled")
        {
        }
    }

    /// <summary>One barcode.</summary>
    public sealed class BarcodeEventArgs : EventArgs
    {
        private readonly byte[] data;

        /// <summary>A barcode of the bytes data.</summary>
        public BarcodeEventArgs(byte[] data)
        {
            this.data = data;
        }

        /// <summary>The decoded bytes (the handler's own copy).</summary>
        public byte[] Data { get { return data; } }

        /// <summary>The bytes as UTF-8 text.</summary>
        public string Text { get { return Encoding.UTF8.GetString(data); } }
    }

    /// <summary>The scanner was lost, or is back.</summary>
    public sealed class ScannerStateEventArgs : EventArgs
    {
        private readonly bool online;

        /// <summary>The state online.</summary>
        public ScannerStateEventArgs(bool online)
        {
            this.online = online;
        }

        /// <summary>True: the scanner is back; false: it was lost.</summary>
        public bool Online { get { return online; } }
    }

    /// <summary>A handler that the library's thread called threw.</summary>
    public sealed class CallbackExceptionEventArgs : EventArgs
    {
        private readonly Exception exception;
        private readonly Scanner scanner;
        private readonly string callback;

        /// <summary>exception of the handler of callback, of scanner (or null).</summary>
        public CallbackExceptionEventArgs(Exception exception, Scanner scanner, string callback)
        {
            this.exception = exception;
            this.scanner = scanner;
            this.callback = callback;
        }

        /// <summary>What the handler threw.</summary>
        public Exception Exception { get { return exception; } }

        /// <summary>The scanner whose handler it was, or null for the library's log handler.</summary>
        public Scanner Scanner { get { return scanner; } }

        /// <summary>"Barcode", "StateChanged" or "Log".</summary>
        public string Callback { get { return callback; } }
    }

    /// <summary>Told the progress of a download; return true to cancel it.</summary>
    /// <param name="done">the bytes sent so far (0 before the first block)</param>
    /// <param name="total">the bytes of the whole download</param>
    public delegate bool DownloadProgress(int done, int total);

    /// <summary>Receives a log line: its level (1 errors ... 7) and the line as the log file gets it.</summary>
    public delegate void LogHandler(int level, string line);

    /// <summary>One port that Library.ListPorts reports.</summary>
    public sealed class PortInfo
    {
        internal PortInfo(NativeMethods.PortInfo p)
        {
            Number = p.port;
            Known = p.known != 0;
            VendorId = p.vendor_id;
            ProductId = p.product_id;
            Path = p.path ?? "";
            Serial = p.serial ?? "";
            Product = p.product ?? "";
        }

        /// <summary>The port number a Scanner opens: the COM number, or 1100 for a HID scanner.</summary>
        public int Number { get; private set; }
        /// <summary>A known scanner (the searches find it).</summary>
        public bool Known { get; private set; }
        /// <summary>USB vendor id, 0 when none.</summary>
        public int VendorId { get; private set; }
        /// <summary>USB product id, 0 when none.</summary>
        public int ProductId { get; private set; }
        /// <summary>What is opened: "/dev/plxm/COM7", "/dev/ttyS0", "\\.\COM5".</summary>
        public string Path { get; private set; }
        /// <summary>The USB device's serial number, or "".</summary>
        public string Serial { get; private set; }
        /// <summary>The USB device's product name, or "".</summary>
        public string Product { get; private set; }

        /// <summary>"COM5", or "HID" for port 1100.</summary>
        public string Name
        {
            get { return Number == NativeMethods.PLXM_HID_PORT ? "HID" : "COM" + Number; }
        }

        /// <summary>The name and the path.</summary>
        public override string ToString()
        {
            return Name + " " + Path;
        }
    }

    /// <summary>How a Scanner opens.</summary>
    public sealed class OpenOptions
    {
        /// <summary>Port -1 (search: HID, then the known USB serial scanners), 115200 baud, the decode
        /// mode of "plxm.ini", barcodes to the Barcode event.</summary>
        public OpenOptions()
        {
            Port = -1;
            BaudRate = 115200;
            DecodeMode = DecodeMode.Default;
        }

        /// <summary>The port number as plxm.h's "Port numbers" say: a COM number, 1100 HID, -1 search.</summary>
        public int Port { get; set; }
        /// <summary>Serial line speed (the searches open at 115200 whatever this says).</summary>
        public int BaudRate { get; set; }
        /// <summary>How decoded data is read.</summary>
        public DecodeMode DecodeMode { get; set; }
        /// <summary>True: barcodes wait for Scanner.ReadBarcode and the Barcode event is not raised;
        /// false (the default): every barcode raises the Barcode event.</summary>
        public bool PollBarcodes { get; set; }
        /// <summary>A Barcode handler attached before the open, so that it also gets a barcode
        /// that comes while the constructor runs.</summary>
        public EventHandler<BarcodeEventArgs> Barcode { get; set; }
        /// <summary>A StateChanged handler attached before the open.</summary>
        public EventHandler<ScannerStateEventArgs> StateChanged { get; set; }
    }

    /// <summary>What needs no scanner.</summary>
    public static class Library
    {
        private static readonly object logLock = new object();
        private static readonly NativeMethods.LogCallback logThunk = OnLog;
        private static LogHandler logHandler;

        static Library()
        {
            AppDomain.CurrentDomain.ProcessExit += OnProcessExit;
        }

        // Runs the static constructor above (at the first Scanner).
        internal static void HookProcessExit()
        {
        }

        /// <summary>The port number of a USB HID scanner.</summary>
        public const int HidPort = NativeMethods.PLXM_HID_PORT;

        /// <summary>A handler of the library's thread (Barcode, StateChanged, a log handler) threw: the
        /// exception comes here, since it cannot cross into the library. Without a handler of this
        /// event it is written to standard error.</summary>
        public static event EventHandler<CallbackExceptionEventArgs> CallbackException;

        /// <summary>The library's version, "1.3.26.3".</summary>
        public static string Version
        {
            get
            {
                byte[] text = new byte[16];
                NativeMethods.PLXM_GetApiVersion(text);
                int n = Array.IndexOf(text, (byte)0);
                return Encoding.ASCII.GetString(text, 0, n < 0 ? text.Length : n);
            }
        }

        /// <summary>The name of a result code: "SUCCESS", "INIT_FAIL", ..., "UNKNOWN".</summary>
        public static string ResultText(int code)
        {
            return Marshal.PtrToStringAnsi(NativeMethods.PLXM_ResultText(code)) ?? "UNKNOWN";
        }

        /// <summary>The name of a result code.</summary>
        public static string ResultText(ResultCode code)
        {
            return ResultText((int)code);
        }

        /// <summary>The ports a scanner can be opened on (needs no scanner, sends nothing).</summary>
        public static PortInfo[] ListPorts()
        {
            NativeMethods.PortInfo[] room = new NativeMethods.PortInfo[0];
            for (;;) {
                int n = NativeMethods.PLXM_ListPorts(room.Length > 0 ? room : null, room.Length);
                if (n < 0)
                    throw new PlxmException("PLXM_ListPorts", n);
                if (n <= room.Length) {
                    PortInfo[] ports = new PortInfo[n];
                    for (int i = 0; i < n; ++i)
                        ports[i] = new PortInfo(room[i]);
                    return ports;
                }
                room = new NativeMethods.PortInfo[n + 4]; // a port may come meanwhile
            }
        }

        /// <summary>True when a known scanner is attached (PLXM_GetDevice).</summary>
        public static bool DevicePresent
        {
            get { return NativeMethods.PLXM_GetDevice() == 1; }
        }

        /// <summary>Starts logging into directory (null: the current one) with flags as PLXM_InitLog
        /// takes them (bits 0-3 the level, bits 4-7 1 console, 2 file, 3 both).</summary>
        public static void InitLog(string directory, int flags)
        {
            Check("PLXM_InitLog", NativeMethods.PLXM_InitLog(directory, flags));
        }

        /// <summary>Stops writing the log file.</summary>
        public static void CloseLog()
        {
            NativeMethods.PLXM_CloseLog();
        }

        /// <summary>
        /// Hands every log line to handler (null: none any more), on the thread that wrote it; with
        /// callbackOnly the lines go to the handler alone, not to the console or the log file. The
        /// log's level decides which lines are made ("plxm.ini", PLXM_INI, PLXM_LOG_LEVEL, InitLog).
        /// The handler must not wait for a call of the library.
        /// </summary>
        public static void SetLogCallback(LogHandler handler, bool callbackOnly)
        {
            lock (logLock) {
                if (handler != null) {
                    logHandler = handler;
                    Check("PLXM_SetLogCallback", NativeMethods.PLXM_SetLogCallback(
                        logThunk, IntPtr.Zero, callbackOnly ? NativeMethods.PLXM_LOG_CALLBACK_ONLY : 0));
                } else {
                    NativeMethods.PLXM_SetLogCallback(null, IntPtr.Zero, 0);
                    logHandler = null;
                }
            }
        }

        /// <summary>SetLogCallback(handler, false): the lines go to the log's outputs as well.</summary>
        public static void SetLogCallback(LogHandler handler)
        {
            SetLogCallback(handler, false);
        }

        private static void OnLog(int level, IntPtr line, int length, IntPtr user)
        {
            LogHandler handler = logHandler;
            if (handler == null)
                return;
            try {
                handler(level, LineText(line, length));
            } catch (Exception e) {
                ReportCallbackException(e, null, "Log");
            }
        }

        internal static string LineText(IntPtr line, int length)
        {
            if (line == IntPtr.Zero || length <= 0)
                return "";
            byte[] bytes = new byte[length];
            Marshal.Copy(line, bytes, 0, length);
            return Encoding.UTF8.GetString(bytes);
        }

        internal static void Check(string function, int code)
        {
            if (code != NativeMethods.PLXM_SUCCESS)
                throw new PlxmException(function, code);
        }

        internal static void ReportCallbackException(Exception e, Scanner scanner, string callback)
        {
            try {
                EventHandler<CallbackExceptionEventArgs> h = CallbackException;
                if (h != null)
                    h(null, new CallbackExceptionEventArgs(e, scanner, callback));
                else
                    Console.Error.WriteLine("plxm: the {0} handler threw: {1}", callback, e);
            } catch (Exception) {
                // Nothing may leave a callback of the library.
            }
        }

        // The end of the process: every open scanner is closed and the log
        // callback taken back before the runtime goes, so that no thread of
        // the library calls into a runtime that is going away. (Mono's end
        // also waits for every thread of the library that has called into
        // it, and such a thread ends only with its scanner's close.)
        private static void OnProcessExit(object sender, EventArgs e)
        {
            Scanner.CloseAll();
            lock (logLock) {
                NativeMethods.PLXM_SetLogCallback(null, IntPtr.Zero, 0);
                logHandler = null;
            }
        }
    }

    /// <summary>
    /// One open scanner (PLXM_ScannerOpen). Dispose closes it; the methods
    /// after that throw ObjectDisposedException. A failed call throws
    /// PlxmException. Calls may come from any thread; calls on one scanner
    /// are done one after the other by the library.
    ///
    /// Events are raised on threads of the library: Barcode for each barcode
    /// (unless the scanner was opened with OpenOptions.PollBarcodes, when
    /// ReadBarcode takes them), StateChanged when the scanner is lost and back.
    /// A handler may call the scanner, Dispose included (no event comes
    /// after that), but must not wait for another thread's call on it.
    ///
    /// An open Scanner is held by the binding until Dispose or the end of
    /// the process: it stays open and its events keep coming even when the
    /// program keeps no reference to it (a handler gets it as sender).
    /// </summary>
    public sealed class Scanner : IDisposable
    {
        private const int ReplyRoom = 4096;
        private const int DecodePieceRoom = 4096 + 1;

        // The open scanners by the number their callbacks carry as user:
        // the callbacks find their Scanner here, and a number that was
        // closed finds nothing.
        private static readonly Dictionary<int, Scanner> open = new Dictionary<int, Scanner>();
        private static int lastId;

        private static readonly NativeMethods.ScannerDecodeCallback decodeThunk = OnDecode;
        private static readonly NativeMethods.ScannerStateCallback stateThunk = OnState;
        private static readonly NativeMethods.ScannerProgressCallback progressThunk = OnProgress;
        private static readonly NativeMethods.ScannerLogCallback logThunk = OnLog;

        private readonly ScannerHandle handle = new ScannerHandle();
        private readonly int id;
        private readonly bool poll;
        private readonly object eventLock = new object();
        private readonly object downloadLock = new object();
        private EventHandler<BarcodeEventArgs> barcode;
        private EventHandler<ScannerStateEventArgs> stateChanged;
        private LogHandler logHandler;
        private Download download;
        private int disposed;

        // The download under way: its progress function, and how it ended.
        private sealed class Download
        {
            internal DownloadProgress Progress;
            internal bool Cancelled;
            internal ExceptionDispatchInfo Error;
        }

        static Scanner()
        {
            Library.HookProcessExit();
        }

        /// <summary>Opens the scanner on port (-1: search) at 115200 baud.</summary>
        public Scanner(int port) : this(new OpenOptions { Port = port })
        {
        }

        /// <summary>Opens the scanner on port at baudRate.</summary>
        public Scanner(int port, int baudRate) : this(new OpenOptions { Port = port, BaudRate = baudRate })
        {
        }

        /// <summary>Opens a scanner as options say.</summary>
        /// <exception cref="PlxmException">the open failed: INIT_FAIL (no scanner on the port, or another
        /// open scanner holds it), PARAM_INVALID (a port above 1100, a baud rate not above 0)</exception>
        public Scanner(OpenOptions options)
        {
            if (options == null)
                throw new ArgumentNullException("options");
            poll = options.PollBarcodes;
            if (!poll)
                barcode = options.Barcode;
            else if (options.Barcode != null)
                throw new ArgumentException("a scanner that polls its barcodes raises no Barcode event", "options");
            stateChanged = options.StateChanged;

            NativeMethods.ScannerOptions native;
            Library.Check("PLXM_ScannerOptionsInit", NativeMethods.PLXM_ScannerOptionsInit(out native));
            native.port = options.Port;
            native.baudrate = options.BaudRate;
            native.decode_mode = (int)options.DecodeMode;
            native.on_decode = poll ? null : decodeThunk;
            native.on_state = stateThunk;
            native.on_progress = progressThunk;

            lock (open) {
                do {
                    lastId = lastId == int.MaxValue ? 1 : lastId + 1;
                } while (open.ContainsKey(lastId));
                id = lastId;
                open.Add(id, this);
            }
            native.user = new IntPtr(id);

            int rc = 0;
            try {
            } finally {
                // Not cut short between the open and the handle's taking it.
                IntPtr raw;
                rc = NativeMethods.PLXM_ScannerOpenRaw(ref native, out raw);
                if (rc == NativeMethods.PLXM_SUCCESS)
                    handle.Adopt(raw);
            }
            if (rc != NativeMethods.PLXM_SUCCESS) {
                Forget();
                handle.Dispose();
                throw new PlxmException("PLXM_ScannerOpen", rc);
            }
        }

        /// <summary>The SafeHandle of the scanner, for the functions of NativeMethods.</summary>
        public ScannerHandle Handle { get { return handle; } }

        /// <summary>True once Dispose was called.</summary>
        public bool IsDisposed { get { return Thread.VolatileRead(ref disposed) != 0; } }

        /// <summary>Each barcode, on a thread of the library. Not raised for a scanner opened with
        /// OpenOptions.PollBarcodes (subscribing there throws InvalidOperationException).</summary>
        public event EventHandler<BarcodeEventArgs> Barcode
        {
            add
            {
                if (poll)
                    throw new InvalidOperationException("the scanner was opened to poll its barcodes (ReadBarcode)");
                lock (eventLock)
                    barcode += value;
            }
            remove
            {
                lock (eventLock)
                    barcode -= value;
            }
        }

        /// <summary>The scanner was lost (Online false) or is back (true), on a thread of the library.</summary>
        public event EventHandler<ScannerStateEventArgs> StateChanged
        {
            add
            {
                lock (eventLock)
                    stateChanged += value;
            }
            remove
            {
                lock (eventLock)
                    stateChanged -= value;
            }
        }

        /// <summary>The port the scanner is on: the COM number (also the one a search found), or 1100.</summary>
        public int Port
        {
            get
            {
                int port;
                Check("PLXM_ScannerPort", NativeMethods.PLXM_ScannerPort(Live(), out port));
                return port;
            }
        }

        /// <summary>True while the scanner is connected (the library reconnects by itself).</summary>
        public bool Online
        {
            get
            {
                int rc = NativeMethods.PLXM_ScannerOnline(Live());
                if (rc != 0 && rc != 1)
                    Check("PLXM_ScannerOnline", rc);
                return rc == 1;
            }
        }

        /// <summary>Closes the scanner: no event comes after Dispose has returned (from inside a
        /// handler of the scanner: after that handler). A ReadBarcode that waits on another thread
        /// ends at once. A second Dispose does nothing.</summary>
        public void Dispose()
        {
            if (Interlocked.Exchange(ref disposed, 1) != 0)
                return;
            handle.CloseNow();
            Forget();
        }

        internal static void CloseAll()
        {
            List<Scanner> all;
            lock (open)
                all = new List<Scanner>(open.Values);
            foreach (Scanner s in all)
                s.Dispose();
        }

        private void Forget()
        {
            lock (open)
                open.Remove(id);
        }

        // ---- commands ----

        /// <summary>A setup read: the answer without its kind byte.</summary>
        public byte[] SetupRead(byte[] cmd)
        {
            Need(cmd, "cmd");
            byte[] reply = new byte[ReplyRoom];
            int n;
            Check("PLXM_ScannerSetupRead",
                  NativeMethods.PLXM_ScannerSetupRead(Live(), cmd, cmd.Length, reply, ReplyRoom, out n));
            return Cut(reply, n);
        }

        /// <summary>A setup write: the answer without its kind byte.</summary>
        public byte[] SetupWrite(byte[] cmd)
        {
            Need(cmd, "cmd");
            byte[] reply = new byte[ReplyRoom];
            int n;
            Check("PLXM_ScannerSetupWrite",
                  NativeMethods.PLXM_ScannerSetupWrite(Live(), cmd, cmd.Length, reply, ReplyRoom, out n));
            return Cut(reply, n);
        }

        /// <summary>A status read (group, item: 0x02 0xC2 the version text): the answer without its kind byte.</summary>
        public byte[] StatusRead(byte[] cmd)
        {
            Need(cmd, "cmd");
            byte[] reply = new byte[ReplyRoom];
            int n;
            Check("PLXM_ScannerStatusRead",
                  NativeMethods.PLXM_ScannerStatusRead(Live(), cmd, cmd.Length, reply, ReplyRoom, out n));
            return Cut(reply, n);
        }

        /// <summary>A control command: the answer without its kind byte (empty for the commands that
        /// get none).</summary>
        public byte[] ControlCmd(byte[] cmd)
        {
            Need(cmd, "cmd");
            byte[] reply = new byte[ReplyRoom];
            int n = 0;
            Check("PLXM_ScannerControlCmd",
                  NativeMethods.PLXM_ScannerControlCmd(Live(), cmd, cmd.Length, reply, ReplyRoom, out n));
            return Cut(reply, n);
        }

        /// <summary>The scanner's version text (status read 0x02 0xC2).</summary>
        public string VersionText()
        {
            byte[] reply = StatusRead(new byte[] { 0x02, 0xC2 });
            int n = reply.Length >= 4 ? reply[2] << 8 | reply[3] : 0;
            n = Math.Min(n, Math.Max(reply.Length - 4, 0));
            StringBuilder text = new StringBuilder(n);
            for (int i = 0; i < n; ++i)
                text.Append((char)reply[4 + i]); // Latin-1
            return text.ToString();
        }

        /// <summary>Switches the LED (the low byte of value is sent).</summary>
        public void Led(int value)
        {
            Check("PLXM_ScannerLed", NativeMethods.PLXM_ScannerLed(Live(), value));
        }

        /// <summary>Switches the location LED (the low byte of value is sent).</summary>
        public void LocationLed(int value)
        {
            Check("PLXM_ScannerLocationLed", NativeMethods.PLXM_ScannerLocationLed(Live(), value));
        }

        /// <summary>Sets the scan mode (the low byte of mode is sent).</summary>
        public void ScanMode(int mode)
        {
            Check("PLXM_ScannerScanMode", NativeMethods.PLXM_ScannerScanMode(Live(), mode));
        }

        /// <summary>Starts scanning (sent without waiting for an answer).</summary>
        public void StartScan()
        {
            Check("PLXM_ScannerStartScan", NativeMethods.PLXM_ScannerStartScan(Live()));
        }

        /// <summary>Stops scanning.</summary>
        public void StopScan()
        {
            Check("PLXM_ScannerStopScan", NativeMethods.PLXM_ScannerStopScan(Live()));
        }

        /// <summary>Keyboard output of this scanner's barcodes (as PLXM_OutDataMode: 0 none, 1 all, ...).</summary>
        public void OutDataMode(int mode)
        {
            Check("PLXM_ScannerOutDataMode", NativeMethods.PLXM_ScannerOutDataMode(Live(), mode));
        }

        /// <summary>Writes device information: item 0xC4 to 0xC8, up to 20 bytes; flag 1 the alternative store.</summary>
        public void WriteDeviceInfo(int flag, int item, byte[] data)
        {
            Need(data, "data");
            Check("PLXM_ScannerWriteDeviceInfo",
                  NativeMethods.PLXM_ScannerWriteDeviceInfo(Live(), flag, item, data, (uint)data.Length));
        }

        /// <summary>The content of user store area 0, 1 or 2.</summary>
        public byte[] ReadUserStore(int area)
        {
            byte[] data = new byte[ReplyRoom];
            int n;
            Check("PLXM_ScannerReadUserStore",
                  NativeMethods.PLXM_ScannerReadUserStore(Live(), unchecked((uint)area), data, data.Length, out n));
            return Cut(data, n);
        }

        /// <summary>Writes user store area 0, 1 or 2 (up to 2048 bytes).</summary>
        public void WriteUserStore(int area, byte[] data)
        {
            Need(data, "data");
            Check("PLXM_ScannerWriteUserStore",
                  NativeMethods.PLXM_ScannerWriteUserStore(Live(), unchecked((uint)area), data, data.Length));
        }

        // ---- parameters ----

        /// <summary>A number parameter (code = group &lt;&lt; 8 | item).</summary>
        public int GetNumParam(int code)
        {
            int value;
            Check("PLXM_ScannerGetNumParam", NativeMethods.PLXM_ScannerGetNumParam(Live(), code, out value));
            return value;
        }

        /// <summary>Writes a number parameter; code 0xFF02 sets (1) or clears no-reply control.</summary>
        public void SetNumParam(int code, int value)
        {
            Check("PLXM_ScannerSetNumParam", NativeMethods.PLXM_ScannerSetNumParam(Live(), code, value));
        }

        /// <summary>A text parameter's bytes (up to 100).</summary>
        public byte[] GetStrParam(int code)
        {
            byte[] text = new byte[101];
            int n;
            Check("PLXM_ScannerGetStrParam", NativeMethods.PLXM_ScannerGetStrParam(Live(), code, text, out n));
            return Cut(text, n);
        }

        /// <summary>Writes a text parameter (1 to 100 bytes).</summary>
        public void SetStrParam(int code, byte[] value)
        {
            Need(value, "value");
            Check("PLXM_ScannerSetStrParam",
                  NativeMethods.PLXM_ScannerSetStrParam(Live(), code, value, value.Length));
        }

        /// <summary>Writes a text parameter as UTF-8 bytes.</summary>
        public void SetStrParam(int code, string value)
        {
            Need(value, "value");
            SetStrParam(code, Encoding.UTF8.GetBytes(value));
        }

        // ---- barcodes by polling ----

        /// <summary>
        /// The oldest barcode that waits, or null when none comes within timeoutMs milliseconds
        /// (0: only look; Timeout.Infinite: wait until one comes). Only for a scanner opened with
        /// OpenOptions.PollBarcodes. A Dispose on another thread ends the wait at once with
        /// ObjectDisposedException.
        /// </summary>
        public byte[] ReadBarcode(int timeoutMs)
        {
            if (!poll)
                throw new InvalidOperationException("the scanner raises Barcode events (open it with PollBarcodes to read them)");
            if (timeoutMs < Timeout.Infinite)
                throw new ArgumentOutOfRangeException("timeoutMs");
            byte[] buffer = new byte[DecodePieceRoom];
            for (;;) {
                uint n;
                int wait = timeoutMs == Timeout.Infinite ? int.MaxValue : timeoutMs;
                int rc = NativeMethods.PLXM_ScannerReadDecode(Live(), wait, buffer, (uint)buffer.Length, out n);
                if (rc == NativeMethods.PLXM_SUCCESS)
                    return Cut(buffer, (int)Math.Min(n, DecodePieceRoom - 1));
                if (rc == (int)ResultCode.ReadTimeout && !IsDisposed) {
                    if (timeoutMs == Timeout.Infinite)
                        continue;
                    return null;
                }
                Check("PLXM_ScannerReadDecode", rc);
            }
        }

        // ---- images ----

        /// <summary>The size of the scanner's last image.</summary>
        public void GetLastImageSize(out int width, out int height)
        {
            Check("PLXM_ScannerGetLastImageSize",
                  NativeMethods.PLXM_ScannerGetLastImageSize(Live(), out width, out height));
        }

        /// <summary>The last image as 8-bit gray pixels, rows top to bottom.</summary>
        public byte[] GetLastImage(out int width, out int height)
        {
            for (int attempt = 0;; ++attempt) {
                int w, h;
                GetLastImageSize(out w, out h);
                byte[] pixels = new byte[Math.Max(w * h, 1)];
                int size = pixels.Length;
                int rc = NativeMethods.PLXM_ScannerGetLastImage(Live(), pixels, ref size, out width, out height);
                if (rc == (int)ResultCode.OutOfSize && attempt < 2)
                    continue; // a new image came between the two questions
                Check("PLXM_ScannerGetLastImage", rc);
                return Cut(pixels, size);
            }
        }

        /// <summary>Stores the last image in the file path: an 8-bit gray BMP, or with scannerFormat the
        /// scanner's own picture form. No file is left behind on failure.</summary>
        public void SaveLastImage(string path, bool scannerFormat)
        {
            Need(path, "path");
            Check("PLXM_ScannerGetLastPic",
                  NativeMethods.PLXM_ScannerGetLastPic(Live(), scannerFormat ? 1 : 0, path));
        }

        /// <summary>Stores the last image in the file path as an 8-bit gray BMP.</summary>
        public void SaveLastImage(string path)
        {
            SaveLastImage(path, false);
        }

        // ---- downloads ----

        /// <summary>
        /// Downloads an image file (JPEG, PNG, BMP, PGM, ...) as gray pixels. progress (or null) is
        /// told the bytes sent, on this thread, and cancels the download by returning true
        /// (DownloadCancelledException); an exception it throws cancels it too and comes out of
        /// this call.
        /// </summary>
        public void DownloadImage(string path, DownloadProgress progress)
        {
            Transfer("PLXM_ScannerDownloadImage", path, progress, false);
        }

        /// <summary>Downloads an image file, without progress.</summary>
        public void DownloadImage(string path)
        {
            DownloadImage(path, null);
        }

        /// <summary>Downloads a firmware file (PLXM_ScannerUpdateBarcode); progress as DownloadImage.</summary>
        public void UpdateFirmware(string path, DownloadProgress progress)
        {
            Transfer("PLXM_ScannerUpdateBarcode", path, progress, true);
        }

        /// <summary>Downloads a firmware file, without progress.</summary>
        public void UpdateFirmware(string path)
        {
            UpdateFirmware(path, null);
        }

        private void Transfer(string function, string path, DownloadProgress progress, bool firmware)
        {
            Need(path, "path");
            Download d = new Download { Progress = progress };
            int rc;
            lock (downloadLock) {
                Download before = download;
                download = d;
                try {
                    rc = firmware ? NativeMethods.PLXM_ScannerUpdateBarcode(Live(), path)
                                  : NativeMethods.PLXM_ScannerDownloadImage(Live(), path);
                } finally {
                    download = before;
                }
            }
            if (d.Error != null)
                d.Error.Throw(); // what the progress function threw, with its stack
            if (d.Cancelled && rc == (int)ResultCode.Fail && !IsDisposed)
                throw new DownloadCancelledException(function, rc);
            Check(function, rc);
        }

        // ---- log ----

        /// <summary>
        /// Hands the log lines of this scanner (its calls and threads; they carry its mark, "[com5] ")
        /// to handler, or none with null; with callbackOnly they go to the handlers alone. A line
        /// reaches this handler and the one of Library.SetLogCallback both.
        /// </summary>
        public void SetLogCallback(LogHandler handler, bool callbackOnly)
        {
            lock (eventLock) {
                if (handler != null) {
                    logHandler = handler;
                    Check("PLXM_ScannerSetLogCallback", NativeMethods.PLXM_ScannerSetLogCallback(
                        Live(), logThunk, new IntPtr(id), callbackOnly ? NativeMethods.PLXM_LOG_CALLBACK_ONLY : 0));
                } else {
                    Check("PLXM_ScannerSetLogCallback",
                          NativeMethods.PLXM_ScannerSetLogCallback(Live(), null, IntPtr.Zero, 0));
                    logHandler = null;
                }
            }
        }

        /// <summary>SetLogCallback(handler, false).</summary>
        public void SetLogCallback(LogHandler handler)
        {
            SetLogCallback(handler, false);
        }

        // ---- the library's calls ----

        private static Scanner Find(IntPtr scanner, IntPtr user)
        {
            Scanner s;
            lock (open) {
                if (!open.TryGetValue(user.ToInt32(), out s))
                    return null;
            }
            s.handle.Adopt(scanner); // a callback that comes before the open has returned
            return s.IsDisposed ? null : s;
        }

        private static int OnDecode(IntPtr scanner, IntPtr data, int length, IntPtr user)
        {
            Scanner s = null;
            try {
                s = Find(scanner, user);
                if (s == null)
                    return 0;
                EventHandler<BarcodeEventArgs> h = s.barcode;
                if (h == null)
                    return 0;
                byte[] bytes = new byte[Math.Max(length, 0)];
                if (length > 0)
                    Marshal.Copy(data, bytes, 0, length);
                h(s, new BarcodeEventArgs(bytes));
            } catch (Exception e) {
                Library.ReportCallbackException(e, s, "Barcode");
            }
            return 0;
        }

        private static void OnState(IntPtr scanner, int online, IntPtr user)
        {
            Scanner s = null;
            try {
                s = Find(scanner, user);
                if (s == null)
                    return;
                EventHandler<ScannerStateEventArgs> h = s.stateChanged;
                if (h != null)
                    h(s, new ScannerStateEventArgs(online != 0));
            } catch (Exception e) {
                Library.ReportCallbackException(e, s, "StateChanged");
            }
        }

        private static int OnProgress(IntPtr scanner, int done, int total, IntPtr user)
        {
            Download d = null;
            try {
                Scanner s = Find(scanner, user);
                if (s == null)
                    return 0;
                d = s.download;
                if (d == null || d.Progress == null)
                    return 0;
                if (d.Progress(done, total)) {
                    d.Cancelled = true;
                    return 1;
                }
                return 0;
            } catch (Exception e) {
                if (d != null) {
                    d.Error = ExceptionDispatchInfo.Capture(e);
                    d.Cancelled = true;
                }
                return 1;
            }
        }

        private static void OnLog(IntPtr scanner, int level, IntPtr line, int length, IntPtr user)
        {
            Scanner s = null;
            try {
                s = Find(scanner, user);
                if (s == null)
                    return;
                LogHandler h = s.logHandler;
                if (h != null)
                    h(level, Library.LineText(line, length));
            } catch (Exception e) {
                Library.ReportCallbackException(e, s, "Log");
            }
        }

        // ---- helpers ----

        private ScannerHandle Live()
        {
            if (IsDisposed)
                throw new ObjectDisposedException("Scanner");
            return handle;
        }

        private void Check(string function, int code)
        {
            if (code == NativeMethods.PLXM_SUCCESS)
                return;
            // A Dispose on another thread during the call.
            if (IsDisposed && (code == (int)ResultCode.ParamInvalid || code == (int)ResultCode.ReadTimeout))
                throw new ObjectDisposedException("Scanner");
            throw new PlxmException(function, code);
        }

        private static void Need(object value, string name)
        {
            if (value == null)
                throw new ArgumentNullException(name);
        }

        private static byte[] Cut(byte[] buffer, int length)
        {
            length = Math.Max(0, Math.Min(length, buffer.Length));
            if (length == buffer.Length)
                return buffer;
            byte[] part = new byte[length];
            Buffer.BlockCopy(buffer, 0, part, 0, length);
            return part;
        }
    }
}
