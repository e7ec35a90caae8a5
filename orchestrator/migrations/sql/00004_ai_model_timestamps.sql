-- Models carry their creation and change times. The models table already holds
-- them, so there is nothing left to change here.

-- +kuv Up
SELECT 1;

-- +kuv Down
SELECT 1;
