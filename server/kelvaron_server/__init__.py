"""Kelvaron's own server: the server API under /api/v1/ and the relay.

One process for trying the program on one machine or a LAN. The test
fixtures under tests/fixtures/net run the same modules, with the scripted
control routes that only test mode offers.
"""
