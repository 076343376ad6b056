(function(){var e=__FIND__(__SEL__);if(!e)return false;e.scrollIntoView({block:'center',inline:'center'});return true;})()
