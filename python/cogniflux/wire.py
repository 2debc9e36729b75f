"""The server's message envelope (docs/protocol.md), as far as the client still speaks it: the frames of a
direct line and the status request; everything else goes through the typed interface (interface.py).

A message travels as the D-Bus body ``ua(suaay)``, or in a direct line's frame: the what-code, then the
fields in the order they were added, each ``(name, type code, items)`` with every item a byte string in the
host's byte order. This module builds and reads such bodies without any connection; nothing in it blocks.
"""

import struct
import sys

INTERFACE = "org.cogniflux.Messenger"
METHOD = "Deliver"
BODY_SIGNATURE = "ua(suaay)"

# Items are in the host byte order of the sender; every peer of the server is little-endian today.
_ORDER = "<" if sys.byteorder == "little" else ">"
# The numpy type of a double of a 'DBLE' item.
DOUBLE = _ORDER + "f8"

# A frame on a direct line: the mark 'CFLN' and the body's length as 32-bit words, then the body (what,
# field count, and per field its name, type and items, each with its length).
_WORD = struct.Struct(_ORDER + "I")
LINE_HEADER = struct.Struct(_ORDER + "II")
LINE_MAGIC = 0x43464C4E
MAX_LINE_BODY = (1 << 26) + (1 << 20)


def four_cc(code):
    """The 32-bit number of a four-character code such as 'thin' (big-endian, as the server reads it)."""
    data = code.encode("ascii")
    if len(data) != 4:
        raise ValueError(f"a four-character code needs four ASCII characters, got {code!r}")
    return int.from_bytes(data, "big")


def code_text(value):
    """A four-character code as text ('thok'), or 0x... when it is not printable."""
    data = value.to_bytes(4, "big")
    if all(0x20 <= b <= 0x7E for b in data):
        return "'" + data.decode("ascii") + "'"
    return f"0x{value:08x}"


CSTR = four_cc("CSTR")
LONG = four_cc("LONG")
DBLE = four_cc("DBLE")
BOOL = four_cc("BOOL")

THINK = four_cc("thin")
ERROR_REPLY = four_cc("boko")
THINK_REPLY = four_cc("thok")
STATUS = four_cc("stat")
STATUS_REPLY = four_cc("stok")


def bus_name(signature):
    """The well-known bus name of an application signature: org.cogniflux.sig.s, then the signature with
    every byte other than an ASCII letter or digit written as _ and two lower-case hex digits."""
    data = signature.encode("utf-8") if isinstance(signature, str) else bytes(signature)
    name = "org.cogniflux.sig.s" + "".join(
        chr(b) if (0x30 <= b <= 0x39 or 0x41 <= b <= 0x5A or 0x61 <= b <= 0x7A) else f"_{b:02x}" for b in data)
    if not data or len(name) > 255:
        raise ValueError(f"the application signature {signature!r} cannot be used: its bus name would have "
                         f"{len(name)} characters, and the bus allows 1 to 255 after the prefix")
    return name


class Message:
    """A message: a what-code and named fields, each a type code and one or more items (bytes)."""

    def __init__(self, what, fields=()):
        self.what = what
        self.fields = {}
        for name, type_code, items in fields:
            if name in self.fields:
                raise ValueError(f"field {name!r} appears twice")
            self.fields[name] = (type_code, [bytes(item) for item in items])

    def add(self, name, type_code, item):
        """Appends one item to the field `name`, which is made with `type_code` when it is new."""
        if not name:
            raise ValueError("a field needs a name")
        kept = self.fields.setdefault(name, (type_code, []))
        if kept[0] != type_code:
            raise ValueError(f"field {name!r} is {code_text(kept[0])}, not {code_text(type_code)}")
        kept[1].append(bytes(item))
        return self

    def add_string(self, name, text):
        data = text.encode("utf-8")
        if b"\0" in data:
            raise ValueError(f"field {name!r}: a string must not hold a NUL")
        return self.add(name, CSTR, data + b"\0")

    def add_int32(self, name, value):
        return self.add(name, LONG, struct.pack(_ORDER + "i", value))

    def add_bool(self, name, value):
        return self.add(name, BOOL, b"\1" if value else b"\0")

    def add_doubles(self, name, values):
        """One 'DBLE' item holding the whole vector `values` (anything numpy turns into floats)."""
        import numpy as np

        return self.add(name, DBLE, np.ascontiguousarray(values, dtype=DOUBLE).tobytes())

    def items(self, name, type_code):
        """The items of field `name` when it has type `type_code`, else an empty list."""
        kept = self.fields.get(name)
        return kept[1] if kept is not None and kept[0] == type_code else []

    def string(self, name, default=None):
        items = self.items(name, CSTR)
        return items[0][:-1].decode("utf-8", "replace") if items else default

    def int32(self, name, default=None):
        items = self.items(name, LONG)
        return struct.unpack(_ORDER + "i", items[0])[0] if items else default

    def doubles(self, name, index=0):
        """Item `index` of the 'DBLE' field `name` as a numpy array, or None."""
        import numpy as np

        items = self.items(name, DBLE)
        return np.frombuffer(items[index], dtype=DOUBLE) if index < len(items) else None

    def body(self):
        """The D-Bus body: (what, [(name, type, [items])])."""
        return (self.what, [(name, type_code, items) for name, (type_code, items) in self.fields.items()])

    @classmethod
    def from_body(cls, body):
        what, fields = body
        return cls(what, fields)

    def frame(self):
        """The frame of this message on a direct line, header included."""
        parts = [_WORD.pack(self.what), _WORD.pack(len(self.fields))]
        for name, (type_code, items) in self.fields.items():
            encoded = name.encode("utf-8")
            parts += [_WORD.pack(len(encoded)), encoded, _WORD.pack(type_code), _WORD.pack(len(items))]
            for item in items:
                parts += [_WORD.pack(len(item)), item]
        body = b"".join(parts)
        if len(body) > MAX_LINE_BODY:
            raise ValueError(f"the {code_text(self.what)} message is too large for a direct line")
        return LINE_HEADER.pack(LINE_MAGIC, len(body)) + body

    @staticmethod
    def body_length(header):
        """The body length a frame header announces; ValueError for one that is not a frame's."""
        magic, length = LINE_HEADER.unpack(header)
        if magic != LINE_MAGIC:
            raise ValueError("the frame does not start with the line's mark")
        if length > MAX_LINE_BODY:
            raise ValueError(f"a frame of {length} bytes is longer than the line allows")
        return length

    @classmethod
    def from_frame_body(cls, body):
        """The message of a frame's body; ValueError when a count or length runs past its end."""
        view = memoryview(body)
        at = 0

        def take(size):
            nonlocal at
            if size > len(view) - at:
                raise ValueError("the frame runs past its end")
            piece = view[at:at + size]
            at += size
            return piece

        def word():
            return _WORD.unpack(take(4))[0]

        what = word()
        fields = []
        for _ in range(word()):
            name = bytes(take(word())).decode("utf-8", "replace")
            type_code = word()
            fields.append((name, type_code, [bytes(take(word())) for _ in range(word())]))
        if at != len(view):
            raise ValueError(f"{len(view) - at} bytes follow the frame's last field")
        return cls(what, fields)

    def __repr__(self):
        names = ", ".join(f"{n}:{code_text(t)}x{len(i)}" for n, (t, i) in self.fields.items())
        return f"Message({code_text(self.what)}, {names})"
