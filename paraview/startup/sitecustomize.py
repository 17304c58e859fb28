# ParaView 5.11 loads Python plugins through a module that imports
# inspect.getargspec, which Python 3.11 no longer has; the plugin loader then
# fails before any plugin runs. Putting this folder on PYTHONPATH when starting
# paraview or pvpython gives the old name back (only its .args is used there).
import inspect

if not hasattr(inspect, "getargspec"):
    inspect.getargspec = inspect.getfullargspec
