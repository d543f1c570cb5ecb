from ._orb_iot_native import backend_info, decode_packet, encode_packet

__all__ = ["encode_packet", "decode_packet", "backend_info"]
