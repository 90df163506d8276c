# Writes CDF version 3 files byte by byte from the format description, with
# no CDF library: the independent side of the library's tests.
#   fixture_writer.py OUTDIR  ->  OUTDIR/fixture.cdf, fixture-gz.cdf, fixture-md5.cdf,
#   rvariable.cdf;
#   prints the offsets of the records as JSON.
import gzip, hashlib, json, struct, sys

NETWORK = 1
CDR, GDR, ADR, AGREDR, VXR, VVR, ZVDR, AZEDR, CCR, CPR, CVVR = 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 13
FMT = {1: 'b', 2: 'h', 4: 'i', 21: 'f', 22: 'd', 31: 'd', 51: 's'}

def rec(kind, body):
    return struct.pack('>qi', 12 + len(body), kind) + body

def vals(dtype, values):
    if dtype == 51:
        return values.encode('ascii')
    return struct.pack('>%d%s' % (len(values), FMT[dtype]), *values)

def name(text):
    return text.encode('ascii').ljust(256, b'\0')

class File:
    def __init__(self):
        self.parts, self.off = [], {}
    def add(self, key, build):
        self.parts.append((key, build))
    def build(self):
        pos = 8
        zero = {k: 0 for k, _ in self.parts}
        zero['eof'] = 0
        for key, b in self.parts:
            self.off[key] = pos
            pos += len(b(zero))
        self.off['eof'] = pos
        data = struct.pack('>II', 0xCDF30001, 0x0000FFFF) + b''.join(b(self.off) for _, b in self.parts)
        assert len(data) == pos
        return data

def zvdr(o, nxt, num, vname, dtype, dims, maxrec, vxr, pad, srec=0, cpr=None, nelems=1):
    flags = 1 | 2 | (4 if cpr else 0)
    body = struct.pack('>qiiqqiiiiiiiqi', o[nxt] if nxt else 0, dtype, maxrec, o[vxr], o[vxr], flags, srec,
                       0, -1, -1, nelems, num, o[cpr] if cpr else -1, 0)
    body += name(vname) + struct.pack('>i', len(dims))
    body += struct.pack('>%di' % len(dims), *dims) + struct.pack('>%di' % len(dims), *([-1] * len(dims)))
    return rec(ZVDR, body + vals(dtype, pad))

def vxr(o, entries, nxt=None, n=4):
    f = [e[0] for e in entries] + [-1] * (n - len(entries))
    l = [e[1] for e in entries] + [-1] * (n - len(entries))
    p = [o[e[2]] for e in entries] + [-1] * (n - len(entries))
    return rec(VXR, struct.pack('>qii%di%di%dq' % (n, n, n), o[nxt] if nxt else 0, n, len(entries), *(f + l + p)))

def aedr(kind, nxt, attr, num, dtype, values):
    raw = vals(dtype, values)
    count = len(raw) // struct.calcsize('>' + FMT[dtype]) if dtype != 51 else len(raw)
    return lambda o: rec(kind, struct.pack('>qiiiiiiiii', o[nxt] if nxt else 0, attr, dtype, num, count,
                                           0, 0, 0, -1, -1) + raw)

def grid(r):
    return [100 * r + 10 * i + j for i in range(2) for j in range(3)]

def fixture():
    F = File()
    F.add('CDR', lambda o: rec(CDR, struct.pack('>qiiiiiiiii', o['GDR'], 3, 9, NETWORK, 3, 0, 0, 0, -1, -1)
                               + b'fixture'.ljust(256, b'\0')))
    F.add('GDR', lambda o: rec(GDR, struct.pack('>qqqqiiiiiqiii', 0, o['V0'], o['A0'], o['eof'], 0, 2, -1, 0, 4,
                                                0, 0, 20170101, -1)))
    F.add('A0', lambda o: rec(ADR, struct.pack('>qqiiiiiqiii', o['A1'], o['G0'], 1, 0, 2, 1, 0, 0, 0, -1, -1)
                              + name('TITLE')))
    F.add('G0', aedr(AGREDR, 'G1', 0, 0, 51, 'Independent fixture'))
    F.add('G1', aedr(AGREDR, None, 0, 1, 22, [2.5, -1.0]))
    F.add('A1', lambda o: rec(ADR, struct.pack('>qqiiiiiqiii', 0, 0, 2, 1, 0, -1, 0, o['Z0'], 2, 2, -1)
                              + name('UNITS')))
    F.add('Z0', aedr(AZEDR, 'Z2', 1, 0, 51, 'counts'))
    F.add('Z2', aedr(AZEDR, None, 1, 2, 2, [7, 8]))
    # grid: INT4 2:[2,3], 3 records in one VVR, row major.
    F.add('V0', lambda o: zvdr(o, 'V1', 0, 'grid', 4, [2, 3], 2, 'X0', [-2147483647]))
    F.add('X0', lambda o: vxr(o, [(0, 2, 'R0')]))
    F.add('R0', lambda o: rec(VVR, b''.join(vals(4, grid(r)) for r in range(3))))
    # when: EPOCH, no dimensions, 2 records.
    F.add('V1', lambda o: zvdr(o, 'V2', 1, 'when', 31, [], 1, 'X1', [0.0]))
    F.add('X1', lambda o: vxr(o, [(0, 1, 'R1')]))
    F.add('R1', lambda o: rec(VVR, vals(31, [63113904000000.0, 63871070730250.0])))
    # packed: REAL8 1:[4], GZIP, two blocks (records 0-1 and 2) reached through an index of indexes.
    F.add('V2', lambda o: zvdr(o, 'V3', 2, 'packed', 22, [4], 2, 'XT', [-1e30], cpr='C2'))
    F.add('C2', lambda o: rec(CPR, struct.pack('>iiii', 5, 0, 1, 6)))
    F.add('XT', lambda o: vxr(o, [(0, 2, 'XL')]))
    F.add('XL', lambda o: vxr(o, [(0, 1, 'P0'), (2, 2, 'P1')]))
    def cvvr(values):
        packed = gzip.compress(vals(22, values), mtime=0)
        return lambda o: rec(CVVR, struct.pack('>iq', 0, len(packed)) + packed)
    F.add('P0', cvvr([0.5 * k for k in range(8)]))
    F.add('P1', cvvr([10.0, 11.0, 12.0, 13.0]))
    # sparse: INT2 pad-sparse, records 0-1 and 4 stored, 2-3 virtual.
    F.add('V3', lambda o: zvdr(o, None, 3, 'sparse', 2, [], 4, 'X3', [-999], srec=1))
    F.add('X3', lambda o: vxr(o, [(0, 1, 'S0'), (4, 4, 'S1')]))
    F.add('S0', lambda o: rec(VVR, vals(2, [10, 11])))
    F.add('S1', lambda o: rec(VVR, vals(2, [14])))
    return F.build(), F.off

def with_rvariable():
    # An rVariable (shape from the GDR) and a zVariable, each with an entry
    # of one variable attribute: rEntry 0 and zEntry 0.
    F = File()
    F.add('CDR', lambda o: rec(CDR, struct.pack('>qiiiiiiiii', o['GDR'], 3, 9, NETWORK, 3, 0, 0, 0, -1, -1)
                               + b''.ljust(256, b'\0')))
    F.add('GDR', lambda o: rec(GDR, struct.pack('>qqqqiiiiiqiii', o['R'], o['Z'], o['A'], o['eof'], 1, 1, 1, 1, 1,
                                                0, 0, 20170101, -1) + struct.pack('>i', 3)))
    F.add('A', lambda o: rec(ADR, struct.pack('>qqiiiiiqiii', 0, o['RE'], 2, 0, 1, 0, 0, o['ZE'], 1, 0, -1)
                             + name('UNITS')))
    F.add('RE', aedr(AGREDR, None, 0, 0, 51, 'r units'))
    F.add('ZE', aedr(AZEDR, None, 0, 0, 51, 'z units'))
    F.add('R', lambda o: rec(3, struct.pack('>qiiqqiiiiiiiqi', 0, 4, 1, o['RX'], o['RX'], 3, 0, 0, -1, -1, 1, 0, -1, 0)
                             + name('r') + struct.pack('>i', -1) + vals(4, [-5])))
    F.add('RX', lambda o: vxr(o, [(0, 1, 'RV')]))
    F.add('RV', lambda o: rec(VVR, vals(4, [1, 2, 3, 4, 5, 6])))
    F.add('Z', lambda o: zvdr(o, None, 0, 'z', 2, [], 0, 'ZX', [-9]))
    F.add('ZX', lambda o: vxr(o, [(0, 0, 'ZV')]))
    F.add('ZV', lambda o: rec(VVR, vals(2, [42])))
    return F.build()

def whole_gzip(plain):
    packed = gzip.compress(plain[8:], mtime=0)
    size = 32 + len(packed)
    return (struct.pack('>II', 0xCDF30001, 0xCCCC0001) + struct.pack('>qiqqi', size, CCR, 8 + size, len(plain) - 8, 0)
            + packed + rec(CPR, struct.pack('>iiii', 5, 0, 1, 9)))

def with_md5(plain):
    # The CDR's checksum flags (bits 2 and 3) and the MD5 of every byte
    # before it right after the last record.
    flagged = bytearray(plain)
    struct.pack_into('>i', flagged, 8 + 32, struct.unpack_from('>i', plain, 8 + 32)[0] | 4 | 8)
    return bytes(flagged) + hashlib.md5(flagged).digest()

data, off = fixture()
open(sys.argv[1] + '/fixture.cdf', 'wb').write(data)
open(sys.argv[1] + '/fixture-gz.cdf', 'wb').write(whole_gzip(data))
open(sys.argv[1] + '/fixture-md5.cdf', 'wb').write(with_md5(data))
open(sys.argv[1] + '/rvariable.cdf', 'wb').write(with_rvariable())
print(json.dumps(off))
