#!/usr/bin/python3
"""Learns XOR (2-4-1) through the typed interface and prints the outputs of its four rows, one a line."""
from jeepney import DBusAddress, new_method_call
from jeepney.io.blocking import open_dbus_connection
from jeepney.wrappers import unwrap_msg

APP = 'application/x-vnd.example'
server = DBusAddress('/org/cogniflux/Cogniflux1', bus_name='org.cogniflux.Cogniflux1',
                     interface='org.cogniflux.Cogniflux1')
settings = {'layers': ('au', [2, 4, 1]), 'learning_rate': ('d', 0.5), 'momentum': ('d', 0.9),
            'tolerance': ('d', 0.1), 'seed': ('u', 42)}
inputs = [0.0, 0, 0, 1, 1, 0, 1, 1]
with open_dbus_connection(bus='SESSION') as bus:
    learn = new_method_call(server, 'LearnAndWait', 'sa{sv}adad', (APP, settings, inputs, [0.0, 1, 1, 0]))
    result, = unwrap_msg(bus.send_and_get_reply(learn))  # a D-Bus error raises DBusErrorResponse
    print('learned in', result['passes'][1], 'passes')
    outputs, = unwrap_msg(bus.send_and_get_reply(new_method_call(server, 'Think', 'siad', (APP, 0, inputs))))
    print('\n'.join(str(x) for x in outputs))
