"""The wire format of the client, without a bus."""

import pytest

from cogniflux import wire


@pytest.mark.parametrize("signature, name", [
    ("application/x-vnd.Varlen_Cogniflux", "org.cogniflux.sig.sapplication_2fx_2dvnd_2eVarlen_5fCogniflux"),
    ("x-vnd.demo", "org.cogniflux.sig.sx_2dvnd_2edemo"),
    ("café", "org.cogniflux.sig.scaf_c3_a9"),
    ("7up", "org.cogniflux.sig.s7up"),
])
def test_bus_names_of_signatures(signature, name):
    assert wire.bus_name(signature) == name


@pytest.mark.parametrize("signature", ["", "x" * 237])
def test_a_signature_without_a_bus_name_is_refused(signature):
    with pytest.raises(ValueError, match="cannot be used"):
        wire.bus_name(signature)


def test_the_longest_signature_that_has_a_bus_name():
    assert len(wire.bus_name("x" * 236)) == 255


@pytest.mark.parametrize("code, value", [("thin", 0x7468696E), ("rslt", 1920167028), ("_NRP", 0x5F4E5250),
                                         ("_QRQ", 0x5F515251), ("CSTR", 1129534546), ("BOOL", 0x424F4F4C)])
def test_four_character_codes(code, value):
    assert wire.four_cc(code) == value
    assert wire.code_text(value) == f"'{code}'"


def test_items_in_the_servers_layout():
    m = wire.Message(wire.THINK)
    m.add_string("signature_app", "x-vnd.demo").add_int32("generation", -1).add_bool("packed", True)
    m.add_doubles("input_values", [0.0, 1.0])
    assert m.body() == (0x7468696E, [
        ("signature_app", wire.CSTR, [b"x-vnd.demo\0"]),
        ("generation", wire.LONG, [b"\xff\xff\xff\xff"]),
        ("packed", wire.BOOL, [b"\1"]),
        ("input_values", wire.DBLE, [bytes(8) + b"\0\0\0\0\0\0\xf0\x3f"]),
    ])
    back = wire.Message.from_body(m.body())
    assert (back.string("signature_app"), back.int32("generation")) == ("x-vnd.demo", -1)
    assert back.doubles("input_values").tolist() == [0.0, 1.0]
    assert back.int32("signature_app") is None  # another type reads as missing


@pytest.mark.parametrize("build, error", [
    (lambda m: m.add_string("s", "a\0b"), "must not hold a NUL"),
    (lambda m: m.add_int32("n", 1).add_string("n", "x"), "field 'n' is 'LONG', not 'CSTR'"),
    (lambda m: m.add_int32("", 1), "a field needs a name"),
])
def test_fields_the_server_would_refuse_are_refused_when_added(build, error):
    with pytest.raises(ValueError, match=error):
        build(wire.Message(wire.THINK))


def test_a_direct_lines_frame_reads_back_and_a_broken_one_is_refused():
    m = wire.Message(wire.THINK).add_string("signature_app", "x-vnd.demo").add_doubles("input_values", [0.5, 1.0])
    frame = m.frame()
    header, body = frame[:wire.LINE_HEADER.size], frame[wire.LINE_HEADER.size:]
    assert wire.Message.body_length(header) == len(body)
    assert wire.Message.from_frame_body(body).body() == m.body()
    with pytest.raises(ValueError, match="does not start with the line's mark"):
        wire.Message.body_length(b"XXXX" + header[4:])
    with pytest.raises(ValueError, match="runs past its end"):
        wire.Message.from_frame_body(body[:-1])
    with pytest.raises(ValueError, match="4 bytes follow the frame's last field"):
        wire.Message.from_frame_body(body + bytes(4))
