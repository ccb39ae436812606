import os
import unittest

import velmorant_host as vh


class PackageTest(unittest.TestCase):
    @unittest.skipUnless(os.environ.get("VELMORANT_VERSION"), "CMake gives the project's version")
    def test_the_version_is_the_projects(self):
        self.assertEqual(vh.__version__, os.environ["VELMORANT_VERSION"])

    def test_every_exported_name_exists(self):
        for name in vh.__all__:
            with self.subTest(name):
                self.assertTrue(hasattr(vh, name))


if __name__ == "__main__":
    unittest.main()
