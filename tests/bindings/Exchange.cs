// The C# declarations of examples/bindings against the library: the named
// constants against the header's, texts through the feedback buffer, raw
// data both ways between two channels and a ZModem batch from one channel to
// the other, compared byte for byte.
// Usage: mono exchange.exe CONSTANTS PORTA PORTB WORKDIR (two ends of one
// cable; CONSTANTS lists the header's as "NAME VALUE" lines).
using System;
using System.Collections.Generic;
using System.IO;
using System.Reflection;
using System.Text;
using System.Threading;
using Quillon;

static class Exchange
{
    static int failed;

    static bool Check(bool ok, string name, string detail = "")
    {
        Console.WriteLine(ok ? "PASS " + name : "FAIL " + name + ": " + detail);
        if (!ok) ++failed;
        return ok;
    }

    static string Feedback(int channel, out int length)
    {
        var text = new StringBuilder(QuillonWin32.ChannelFeedbackSize);
        QuillonWin32.GetFeedback(channel, text, out length);
        return text.ToString();
    }

    static byte[] Pattern(int count, int seed)
    {
        var data = new byte[count];
        for (int i = 0; i < count; ++i) data[i] = (byte)(i * seed + (i >> 8));
        return data;
    }

    // Sends from one channel, takes everything at the other within 5 s.
    static void RawData(int from, int to, byte[] data)
    {
        string name = "raw data from channel " + from + " to " + to;
        uint sent;
        QuillonWin32.SendData(from, data, (uint)data.Length, out sent);
        var got = new byte[data.Length];
        var piece = new byte[1024];
        int total = 0;
        DateTime deadline = DateTime.Now.AddSeconds(5);
        while (total < data.Length && DateTime.Now < deadline)
        {
            if (QuillonWin32.GetInputDataCount(to) == 0)
            {
                Thread.Sleep(2);
                continue;
            }
            uint received;
            QuillonWin32.ReceiveData(to, piece, (uint)piece.Length, out received);
            int take = Math.Min((int)received, data.Length - total);
            Array.Copy(piece, 0, got, total, take);
            total += (int)received;
        }
        Check(sent == data.Length && total == data.Length && Same(got, data), name + " arrives byte for byte",
              "sent " + sent + ", received " + total);
    }

    static bool Same(byte[] a, byte[] b)
    {
        if (a.Length != b.Length) return false;
        for (int i = 0; i < a.Length; ++i)
        {
            if (a[i] != b[i]) return false;
        }
        return true;
    }

    static void Zmodem(string work)
    {
        string src = Path.Combine(work, "cs-src"), dst = Path.Combine(work, "cs-dst");
        Directory.CreateDirectory(src);
        Directory.CreateDirectory(dst);
        string[] names = { "first.bin", "second.bin" };
        int[] sizes = { 20000, 777 };
        for (int i = 0; i < names.Length; ++i) File.WriteAllBytes(Path.Combine(src, names[i]), Pattern(sizes[i], 37 + i));

        bool ok = QuillonWin32.XferSetParam(1, 2, 5) == 1 && QuillonWin32.XferSetWorkDir(1, dst) == 1 &&
                  QuillonWin32.XferStart(1) == 1;
        ok = ok && QuillonWin32.XferSetParam(0, 1, 5) == 1 && QuillonWin32.XferSetWorkDir(0, src) == 1 &&
             QuillonWin32.XferClearAllFiles(0) == 1;
        foreach (string n in names) ok = ok && QuillonWin32.XferAddFile(0, n) == 1;
        int length;
        if (!Check(ok && QuillonWin32.XferStart(0) == 1, "ZModem: both channels start", Feedback(0, out length)))
        {
            return;
        }
        DateTime deadline = DateTime.Now.AddSeconds(30);
        int sending, receiving;
        for (;;)
        {
            sending = QuillonWin32.GetXferStatus(0);
            receiving = QuillonWin32.GetXferStatus(1);
            if ((sending == 1 || sending == 6) && (receiving == 1 || receiving == 6)) break;
            if (DateTime.Now > deadline)
            {
                QuillonWin32.XferStop(0);
                QuillonWin32.XferStop(1);
            }
            Thread.Sleep(1);
        }
        Check(sending == 6 && receiving == 6, "ZModem: both channels end with status 6",
              sending + ", " + receiving + ", \"" + Feedback(1, out length) + "\"");
        var name = new StringBuilder(100);
        QuillonWin32.XferGetCurrFileName(1, name, out length);
        Check(name.ToString() == "second.bin" && length == 10 && QuillonWin32.XferGetCurrBytes(1) == 777 &&
                  QuillonWin32.XferGetCurrFileSize(1) == 777,
              "ZModem: the receiver ends on the last file, all its bytes counted",
              "\"" + name + "\" (" + length + "), " + QuillonWin32.XferGetCurrBytes(1));
        for (int i = 0; i < names.Length; ++i)
        {
            string path = Path.Combine(dst, names[i]);
            byte[] got = File.Exists(path) ? File.ReadAllBytes(path) : new byte[0];
            Check(Same(got, Pattern(sizes[i], 37 + i)), "ZModem: " + names[i] + " arrived byte for byte",
                  got.Length + " bytes of " + sizes[i]);
        }
    }

    // Every public constant of the class is the header's, and every one of the header's is there.
    static void Constants(string listing)
    {
        var header = new Dictionary<string, int>();
        foreach (string line in File.ReadAllLines(listing))
        {
            string[] parts = line.Split(' ');
            header[parts[0]] = int.Parse(parts[1]);
        }
        var wrong = new List<string>();
        var named = new HashSet<string>();
        foreach (FieldInfo f in typeof(QuillonWin32).GetFields(BindingFlags.Public | BindingFlags.Static))
        {
            if (!f.IsLiteral) continue;
            named.Add(f.Name);
            int value;
            if (!header.TryGetValue(f.Name, out value) || (int)f.GetRawConstantValue() != value) wrong.Add(f.Name);
        }
        foreach (string name in header.Keys)
        {
            if (!named.Contains(name)) wrong.Add(name);
        }
        Check(header.Count > 50 && wrong.Count == 0, "the class's constants are the header's, with their values",
              "wrong, missing or extra: " + string.Join(", ", wrong));
    }

    static int Main(string[] args)
    {
        if (args.Length != 4)
        {
            Console.Error.WriteLine("usage: exchange.exe CONSTANTS PORTA PORTB WORKDIR");
            return 2;
        }
        Constants(args[0]);
        args = new[] { args[1], args[2], args[3] };
        int length;
        string general;
        Check(QuillonWin32.GetPortStatus(8) == 2, "GetPortStatus of channel 8 is 2");
        general = Feedback(-1, out length);
        Check(general == "Communication channel ID is not valid." && length == 38, "the general text comes back whole",
              "\"" + general + "\" (" + length + ")");
        for (int ch = 0; ch < 2; ++ch)
        {
            QuillonWin32.SetPortParam(ch, args[ch], 115200, 8, 0, 0, 0, 0, 0);
            if (!Check(QuillonWin32.OpenPort(ch) == 1 && QuillonWin32.GetPortStatus(ch) == 1,
                       "OpenPort " + args[ch], Feedback(ch, out length)))
            {
                return 1;
            }
        }
        RawData(0, 1, Pattern(5000, 31));
        RawData(1, 0, Pattern(3000, 17));
        Zmodem(args[2]);
        Check(QuillonWin32.ClosePort(0) == 1 && QuillonWin32.ClosePort(1) == 1 && QuillonWin32.GetPortStatus(0) == 0,
              "ClosePort of both channels");
        Console.WriteLine("C#: " + (failed == 0 ? "all passed" : failed + " failed"));
        return failed == 0 ? 0 : 1;
    }
}
