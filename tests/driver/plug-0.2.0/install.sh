# SPDX-License-Identifier: MIT
# A user's install of the units of tarvik 0.2.0 with -uinput, the commands of its README's
# "Starting at plug" from the folder given, which held them in 0.2.0's package
# (/usr/share/doc/tarvik/contrib). The unit files beside this one are 0.2.0's, as released.
doc=$1
install -D -m 644 $doc/tarvik@.service $doc/tarvik-login.service -t ~/.config/systemd/user
systemctl --user daemon-reload
systemctl --user enable tarvik-login.service
install -D -m 644 $doc/tarvik@.service.d/uinput.conf -t ~/.config/systemd/user/tarvik@.service.d
systemctl --user daemon-reload
