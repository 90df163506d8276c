package com.ostrovane.toolbox.instrument;

/** The instrument toolbox's GPIB board class: its native methods only. */
public class GpibADVANTECH {
    public native int Create(int board, int primary, int secondary, long unused, byte eotMode, byte eosByte);
    public native int Close(int descriptor);
    public native int Clear(int descriptor);
    public native int Trigger(int descriptor);
    public native int SPoll(int descriptor);
    public native int PPoll(int unused, int descriptor);
    public native int PPollConfig(int descriptor, int line, int sense, int unused);
    public native int Set(int descriptor, int property, int value);
    public native int SetDoubleNative(int descriptor, int property, double value);
    public native int Write(int descriptor, String data, int count, int unused);
    public native Object[] Read(int descriptor, int count);
    public native Object[] ReadBinary(int descriptor, int count, int type);
    public native int WriteBinaryDouble(int descriptor, double[] data, int a, int b);
    public native int WriteBinaryByte(int descriptor, byte[] data, int a, int b);
    public native int WriteBinaryShort(int descriptor, short[] data, int a, int b);
    public native int WriteBinaryInt(int descriptor, int[] data, int a, int b);
    public native int WriteBinaryFloat(int descriptor, float[] data, int a, int b);
    public native int WriteBinaryChar(int descriptor, char[] data, int a, int b);
    public native int ReadBinaryByteAsync(int descriptor, int count, int type);
    public native int WriteBinaryByteAsync(int descriptor, byte[] data, int a, int b);
    public native byte[] GetAsyncReadData(int descriptor, int count);
    public native int StopAsync(int descriptor);
    public native int Lines(int descriptor, int a, int b);
    public native Object[] Find();
    public native int[] FindBoards();
    public native Object[] FindInstruments(int[] boards, String[] queries);
    public native String HwInfo(int kind);
    public native String TranslateErrorCode(int unused, int code);
}
